// The app's message dialog: the message as selectable text (300 wide, at
// most 200 high, scrolled beyond), "Cancel" when cancelable, "Confirm".
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

CommonDialog {
    id: dialog
    objectName: "messageDialog"
    property string message
    property bool cancelable: true

    // Return confirms, as the default button of a desktop message box.
    focus: true
    Keys.onReturnPressed: dialog.pop(true)
    Keys.onEnterPressed: dialog.pop(true)

    Flickable {
        width: 300
        height: Math.min(text.implicitHeight, 200)
        contentHeight: text.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        TextEdit {
            id: text
            objectName: "messageText"
            width: 300
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            text: dialog.message
            color: dialog.Material.foreground
            font.pixelSize: 14
            font.weight: Font.Medium
        }
    }

    actions: [
        Button {
            objectName: "cancelButton"
            visible: dialog.cancelable
            flat: true
            text: L10n.cancel
            onClicked: dialog.pop(false)
        },
        Button {
            objectName: "confirmButton"
            flat: true
            text: L10n.confirm
            onClicked: dialog.pop(true)
        }
    ]
}
