// The install-config confirmation: "Add Profile", the URL in the primary
// colour, underlined. Any way of closing other than OK is a no.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Shell

Dialog {
    id: dialog
    objectName: "installConfigDialog"
    required property InstallConfigPrompt prompt
    property bool confirmed: false
    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 96 : 480, 560)
    title: L10n.add + " " + L10n.profile
    standardButtons: Dialog.Ok | Dialog.Cancel

    Label {
        objectName: "installConfigText"
        width: dialog.availableWidth
        wrapMode: Text.Wrap
        textFormat: Text.RichText
        text: dialog.prompt.richText(L10n.doYouWantToPass, L10n.create + " " + L10n.profile, Material.accent.toString())
    }

    onAccepted: confirmed = true
    // The shell deletes the dialog once it has closed.
    onClosed: dialog.prompt.answer(confirmed)
}
