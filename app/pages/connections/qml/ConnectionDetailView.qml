// The rows of one connection, as it was when the detail opened: the label
// at the left, the selectable value at the right; the chains as chips.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

ListView {
    id: view
    objectName: "connectionDetail"
    // [{ key, value, chips }]
    property var rows: []

    implicitWidth: 360
    implicitHeight: contentHeight
    topMargin: 12
    bottomMargin: 12
    clip: true
    model: rows

    delegate: Item {
        required property var modelData
        width: view.width
        height: Math.max(label.implicitHeight, modelData.key === "proxyChains" ? chips.implicitHeight
                                                                               : value.implicitHeight) + 16
        Label {
            id: label
            objectName: "detailLabel_" + modelData.key
            x: 16
            y: 8
            text: L10n.message(modelData.key)
        }
        TextEdit {
            id: value
            objectName: "detailValue_" + modelData.key
            visible: modelData.key !== "proxyChains"
            x: label.x + label.width + 16
            y: 8
            width: parent.width - x - 16
            text: modelData.value
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            horizontalAlignment: TextEdit.AlignRight
            color: Material.foreground
            font.pixelSize: 14
        }
        Flow {
            id: chips
            objectName: "detailChips_" + modelData.key
            visible: modelData.key === "proxyChains"
            x: label.x + label.width + 16
            y: 8
            width: parent.width - x - 16
            spacing: 8
            Repeater {
                model: modelData.chips
                CommonChip {
                    required property string modelData
                    label: modelData
                    type: "action"
                }
            }
        }
    }
}
