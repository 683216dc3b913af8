import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

// A filled card (radius 18, 4 above and below) with one row: the item's
// label in the mono font and a switch showing `value`. The switch and a
// press on the card both call changed(newValue).
Item {
    id: root

    property bool value: false
    // A record with a `label` (or a plain text).
    property var item
    readonly property string label: item === undefined || item === null ? ""
        : (typeof item === "string" ? item : String(item.label || ""))
    signal changed(bool value)
    readonly property alias card: card
    readonly property alias toggle: toggle

    implicitWidth: rowLayout.implicitWidth + 32
    implicitHeight: rowLayout.implicitHeight + 32 + 8

    CommonCard {
        id: card
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        type: "filled"
        radius: 18
        pressable: true
        onPressed: root.changed(!root.value)

        RowLayout {
            id: rowLayout
            x: 16
            y: 16
            width: card.width - 32
            height: card.height - 32
            spacing: 16
            Label {
                Layout.fillWidth: true
                text: root.label
                textFormat: Text.PlainText
                font: SharedViews.withMonoFont(AppTheme.bodyMedium)
                color: WidgetPalette.onSurface
                elide: Text.ElideRight
            }
            Switch {
                id: toggle
                checked: root.value
                // The shown value follows `value` only.
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => root.value)
                    root.changed(wanted)
                }
            }
        }
    }
}
