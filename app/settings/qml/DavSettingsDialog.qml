// "WebDAV configuration": address, account and password from the bound
// account (empty when none). Save checks all three and stores them with
// the file name "backup.zip"; Delete (only for a bound account) unbinds.
// A plain-text address to another host is saved with a warning.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

CommonDialog {
    id: dialog
    objectName: "davSettingsDialog"
    title: L10n.message("webDAVConfiguration")
    readonly property alias form: form
    property var messages: ["", "", ""]

    DavSettingsForm { id: form }

    function setTexts(address, account, password) {
        addressField.text = address
        accountField.text = account
        passwordField.text = password
    }
    function save() {
        messages = form.check(addressField.text, accountField.text, passwordField.text)
        const warning = form.clearTextWarning(addressField.text)
        if (!form.save(addressField.text, accountField.text, passwordField.text)) return false
        dialog.pop()
        if (warning.length > 0) Routes.showMessageDialog(warning, L10n.message("tip"))
        return true
    }
    function remove() {
        form.remove()
        dialog.pop()
    }

    actions: [
        Button {
            objectName: "davDelete"
            visible: form.hasSettings
            flat: true
            text: L10n.message("delete")
            onClicked: dialog.remove()
        },
        Button { objectName: "davSave"; flat: true; text: L10n.message("save"); onClicked: dialog.save() }
    ]

    Column {
        width: dialog.boxWidth
        spacing: 16
        Column {
            width: parent.width
            TextArea {
                id: addressField
                objectName: "davAddress"
                width: parent.width
                placeholderText: L10n.message("address")
                text: form.address
                wrapMode: TextEdit.Wrap
                // Tab moves on; an address holds no tabs.
                KeyNavigation.tab: accountField
                Keys.onTabPressed: function (event) {
                    accountField.forceActiveFocus()
                    event.accepted = true
                }
                // One to five lines.
                height: Math.min(Math.max(implicitHeight, 48), 5 * font.pixelSize * 1.5 + 16)
            }
            Label {
                text: dialog.messages[0].length > 0 ? dialog.messages[0] : L10n.message("addressHelp")
                color: dialog.messages[0].length > 0 ? Material.color(Material.Red) : Material.hintTextColor
                font.pixelSize: 12
            }
            Label {
                objectName: "davClearTextWarning"
                width: parent.width
                wrapMode: Text.Wrap
                visible: text.length > 0
                text: form.clearTextWarning(addressField.text)
                color: Material.color(Material.Orange)
                font.pixelSize: 12
            }
        }
        Column {
            width: parent.width
            TextField {
                id: accountField
                objectName: "davAccount"
                width: parent.width
                placeholderText: L10n.message("account")
                text: form.account
                KeyNavigation.tab: passwordField
            }
            Label {
                visible: dialog.messages[1].length > 0
                text: dialog.messages[1]
                color: Material.color(Material.Red)
                font.pixelSize: 12
            }
        }
        Column {
            width: parent.width
            TextField {
                id: passwordField
                objectName: "davPassword"
                width: parent.width
                placeholderText: L10n.message("password")
                text: form.password
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
            }
            Label {
                visible: dialog.messages[2].length > 0
                text: dialog.messages[2]
                color: Material.color(Material.Red)
                font.pixelSize: 12
            }
        }
    }
}
