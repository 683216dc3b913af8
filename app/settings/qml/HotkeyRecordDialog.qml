// Records the hotkey of one action: every key event while open goes to the
// recorder and is marked handled (no other shortcut reacts). Confirm and
// Remove close the dialog first; a refused combination then shows why.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

CommonDialog {
    id: dialog
    objectName: "hotkeyRecordDialog"
    property alias action: record.action
    readonly property alias model: record
    title: record.title

    HotkeyRecordModel { id: record }

    function confirm() {
        const refusal = record.confirm()
        dialog.pop()
        if (refusal.length > 0) Routes.showMessageDialog(refusal, L10n.message("tip"))
    }
    function remove() {
        record.remove()
        dialog.pop()
    }

    actions: [
        Button { objectName: "hotkeyRemove"; flat: true; text: L10n.message("remove"); onClicked: dialog.remove() },
        Button { objectName: "hotkeyConfirm"; flat: true; text: L10n.message("confirm"); onClicked: dialog.confirm() }
    ]

    FocusScope {
        id: capture
        objectName: "hotkeyCapture"
        width: 300
        implicitHeight: Math.max(48, keys.implicitHeight)
        focus: true
        Component.onCompleted: {
            record.attach(capture)
            capture.forceActiveFocus()
        }
        Keys.onPressed: function (event) { event.accepted = true }
        Keys.onReleased: function (event) { event.accepted = true }
        Keys.onShortcutOverride: function (event) { event.accepted = true }

        Label {
            objectName: "pressKeyboard"
            visible: !record.hasKey
            anchors.verticalCenter: parent.verticalCenter
            text: L10n.message("pressKeyboard")
        }
        Flow {
            id: keys
            objectName: "recordedKeys"
            visible: record.hasKey
            width: parent.width
            spacing: 8
            Repeater {
                model: record.modifierLabels
                delegate: KeyChip { required property string modelData; label: modelData }
            }
            Label {
                visible: record.modifierLabels.length > 0
                height: 36
                verticalAlignment: Text.AlignVCenter
                text: "+"
            }
            KeyChip { objectName: "recordedKey"; label: record.keyLabel }
        }
    }
}
