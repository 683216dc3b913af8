// The node list's rule/global switch: a bordered card, tinted with the
// accent when global; only the switch toggles, calling the host's handler
// with the new value (the host owns the mode).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: card
    objectName: "modeSwitch"
    property bool isGlobal: false
    // function (bool)
    property var changeHandler: null
    property color accent: WidgetPalette.primary
    property color cardBackground: WidgetPalette.surfaceContainer
    property color cardBorder: WidgetPalette.outlineVariant
    readonly property var curve: [0.215, 0.61, 0.355, 1.0, 1, 1]

    implicitHeight: 72
    implicitWidth: 320
    radius: 16
    color: isGlobal ? Qt.rgba(accent.r, accent.g, accent.b, 0.12) : cardBackground
    border.color: isGlobal ? accent : cardBorder
    border.width: 1
    Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: card.curve } }
    Behavior on border.color { ColorAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: card.curve } }

    Row {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        Rectangle {
            objectName: "modeIcon"
            width: 44
            height: 44
            radius: 22
            anchors.verticalCenter: parent.verticalCenter
            color: card.isGlobal ? Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.18) : card.cardBackground
            Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: card.curve } }
            Label {
                anchors.centerIn: parent
                text: "\u25CE"
                font.pixelSize: 22
                color: card.isGlobal ? card.accent : WidgetPalette.onSurface
            }
        }
        Column {
            width: parent.width - 44 - toggle.width - 24
            anchors.verticalCenter: parent.verticalCenter
            Label {
                objectName: "modeTitle"
                text: L10n.message("panelGlobalMode")
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "modeSubtitle"
                width: parent.width
                elide: Text.ElideRight
                text: card.isGlobal ? L10n.message("panelGlobalModeDesc") : L10n.message("panelRulesModeDesc")
                color: WidgetPalette.onSurfaceVariant
            }
        }
        Switch {
            id: toggle
            objectName: "modeToggle"
            scale: 0.85
            anchors.verticalCenter: parent.verticalCenter
            checked: card.isGlobal
            Material.accent: card.accent
            onToggled: {
                const wanted = checked
                // The host decides: the switch shows the host's mode again.
                checked = Qt.binding(function () { return card.isGlobal })
                if (typeof card.changeHandler === "function")
                    card.changeHandler(wanted)
            }
        }
    }
}
