import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

// The card behind almost every selectable block. Its look is its type, its
// selection and the pointer: only a card that can be pressed reacts to the
// pointer. The card adds no padding to its content.
Item {
    id: card

    default property alias content: holder.data
    // {label, iconSource}: a header above the content.
    property var info: null
    property string type: "plain"  // CommonCardType: "plain" or "filled"
    property bool isSelected: false
    // Only a pressable card reacts to the pointer and emits pressed().
    property bool pressable: false
    signal pressed()
    property real radius: 14
    property bool animated: false
    // Off where a clip around the card would cut its shadow to the corners
    // (grouped rows): the shadow stands wholly outside the card's shape.
    property bool castsShadow: true

    readonly property bool interacting: pressable && (area.containsMouse || area.pressed || activeFocus)
    readonly property var colours: CardStyle.colours(type, isSelected, interacting, WidgetPalette.dark,
                                                     WidgetPalette.primary, WidgetPalette.onSecondaryContainer,
                                                     WidgetPalette.onSurfaceVariant)
    readonly property color foreground: colours.foreground
    readonly property alias background: face

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight
    activeFocusOnTab: pressable
    Keys.onReturnPressed: if (pressable) pressed()
    Keys.onSpacePressed: if (pressable) pressed()

    Item {
        id: scene
        anchors.fill: parent
        readonly property var look: CardStyle.fadeScale(card.animated ? entry.value : 1)
        opacity: look.opacity
        scale: look.scale
        // One soft shadow reaching 8 further down, as bands of falling alpha around the card
        // (without a blur effect in the toolkit); the card's own face keeps
        // its colour, as the shadow stays outside it.
        Repeater {
            model: card.castsShadow ? 4 : 0
            Rectangle {
                required property int index
                readonly property real reach: (index + 1) * 4
                x: -reach
                y: -reach
                width: card.width + 2 * reach
                height: card.height + 2 * reach + 8
                radius: card.radius + reach
                color: "transparent"
                border.width: 4
                border.color: Qt.rgba(0, 0, 0, card.colours.shadow.a * (4 - index) / 4)
                antialiasing: true
            }
        }

        Rectangle {
            id: face
            anchors.fill: parent
            radius: card.radius
            color: card.colours.background
            antialiasing: true
        }

        // Beneath the content: a control on the card takes its own presses.
        MouseArea {
            id: area
            anchors.fill: parent
            enabled: card.pressable
            hoverEnabled: card.pressable
            onClicked: card.pressed()
        }

        ColumnLayout {
            id: column
            anchors.fill: parent
            spacing: 0

            InfoHeader {
                visible: card.info !== null
                Layout.fillWidth: true
                info: card.info
                foreground: card.foreground
                padding: CardStyle.cardHeaderPadding(AppTheme.textScale)
            }
            Item {
                id: holder
                Layout.fillWidth: true
                Layout.fillHeight: true
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }

        // The border is drawn inside the shape, over the content.
        Rectangle {
            anchors.fill: parent
            radius: card.radius
            color: "transparent"
            border.width: card.colours.borderWidth
            border.color: card.colours.border
            antialiasing: true
        }
    }

    ClockAnimation {
        id: entry
        curve: "easeInOut"
    }
    Component.onCompleted: if (animated) entry.start()
}
