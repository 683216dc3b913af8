// One plan of the store: dots, the current-plan pill, the name, the
// select or renew button and the description's lines (plain text only).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: card
    property string name
    property var lines: []
    property bool current: false
    property color primary: WidgetPalette.primary
    property color textColor: WidgetPalette.onSurface
    property color cardColor: WidgetPalette.surfaceContainer
    property color edgeColor: WidgetPalette.outlineVariant
    property var handler: null

    radius: 20
    color: cardColor
    border.width: 1.5
    border.color: current ? primary : edgeColor
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12
        RowLayout {
            spacing: 6
            Rectangle { width: 8; height: 8; radius: 4; color: card.primary; opacity: 0.4 }
            Rectangle { width: 8; height: 8; radius: 4; color: card.primary }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "currentPill"
                visible: card.current
                radius: 10
                color: Qt.rgba(card.primary.r, card.primary.g, card.primary.b, 0.12)
                implicitWidth: pill.implicitWidth + 16
                implicitHeight: pill.implicitHeight + 6
                Label { id: pill; anchors.centerIn: parent; text: L10n.message("panelPlanCurrent"); color: card.primary; font.pixelSize: 12 }
            }
        }
        Label {
            objectName: "planName"
            Layout.fillWidth: true
            text: card.name
            textFormat: Text.PlainText
            font.pixelSize: 24
            font.bold: true
            color: card.textColor
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "planSelect"
            Layout.fillWidth: true
            text: card.current ? L10n.message("panelPlanRenew2") : L10n.message("panelPlanSelect")
            Material.background: card.current ? Qt.rgba(card.primary.r, card.primary.g, card.primary.b, 0.12) : card.primary
            Material.foreground: card.current ? card.primary : "white"
            onClicked: if (typeof card.handler === "function") card.handler()
        }
        Repeater {
            model: card.lines
            Label {
                Layout.fillWidth: true
                text: modelData
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: card.textColor
                opacity: 0.8
            }
        }
    }
}
