import QtQuick
import Tarvix.Widgets

// One row of a list editor drawn as a rounded block: the block's first row
// rounds its top corners, the last its bottom ones, a divider stands
// between rows. Pressing toggles the selection in select mode and edits
// otherwise; a flat row takes no press.
Item {
    id: root

    property bool isSelected: false
    property bool inSelectMode: false
    property Component title
    property Component subtitle
    property bool isFirst: false
    property bool isLast: false
    property bool isFlat: false
    signal selectToggle()
    signal edit()

    readonly property var shape: GroupedRowRules.shape(isFirst, isLast, isFlat)
    readonly property string press: GroupedRowRules.press(inSelectMode, isFlat)
    readonly property alias card: card
    readonly property alias checkbox: row.checkbox
    readonly property alias divider: divider

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    // Clips the card to the row's shape: a square side is a rounded card
    // reaching past this clip, a round side the card's own corner.
    Item {
        anchors.fill: parent
        clip: true
        readonly property real over: root.isFlat ? 0 : 24
        CommonCard {
            id: card
            y: root.shape.topRadius > 0 ? 0 : -parent.over
            width: root.width
            height: root.height + (root.shape.topRadius > 0 ? 0 : parent.over)
                    + (root.shape.bottomRadius > 0 ? 0 : parent.over)
            radius: root.isFlat ? 0 : 24
            type: "filled"
            castsShadow: false
            isSelected: root.isSelected
            pressable: root.press !== "none"
            onPressed: root.press === "selectToggle" ? root.selectToggle() : root.edit()

            CheckListRow {
                id: row
                y: -card.y
                width: root.width
                height: root.height
                title: root.title
                subtitle: root.subtitle
                isSelected: root.isSelected
                minVerticalPadding: 14
                onSelectToggle: root.selectToggle()
            }
        }
    }

    // A hairline taking no room, inset 14 both sides.
    Rectangle {
        id: divider
        visible: root.shape.divider
        x: root.shape.dividerInset
        width: root.width - 2 * root.shape.dividerInset
        y: root.height - height
        height: 1
        color: WidgetPalette.outlineVariant
    }
}
