// What failed in a bulk update: one row per (name, message), in order.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

CommonDialog {
    id: dialog
    objectName: "failuresDialog"
    // [{ name, message }] or [[name, message]].
    property var failures: []
    title: L10n.tip
    contentPadding: ({ left: 0, top: 0, right: 0, bottom: 0 })

    ListView {
        objectName: "failuresList"
        width: dialog.boxWidth
        height: Math.min(contentHeight + topMargin + bottomMargin, 200)
        topMargin: 4
        bottomMargin: 4
        clip: true
        model: dialog.failures
        delegate: ItemDelegate {
            required property var modelData
            width: ListView.view.width
            leftPadding: 24
            rightPadding: 24
            contentItem: Column {
                Label { text: modelData.name !== undefined ? modelData.name : modelData[0]; font.pixelSize: 16 }
                Label {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: modelData.message !== undefined ? modelData.message : modelData[1]
                    opacity: 0.7
                }
            }
        }
    }

    actions: [
        Button {
            objectName: "confirmButton"
            flat: true
            text: L10n.confirm
            onClicked: dialog.pop(true)
        }
    ]
}
