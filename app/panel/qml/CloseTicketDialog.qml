// The confirmation before a ticket is closed: true from "Close Ticket",
// false from "Cancel", nothing when dismissed (which counts as no).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

CommonDialog {
    id: dialog
    objectName: "closeTicketDialog"
    title: L10n.message("panelTicketCloseConfirm")
    actions: [
        Button {
            objectName: "closeTicketCancel"
            flat: true
            text: L10n.message("cancel")
            onClicked: dialog.pop(false)
        },
        Button {
            objectName: "closeTicketConfirm"
            text: L10n.message("panelTicketClose")
            Material.background: WidgetPalette.error
            Material.foreground: WidgetPalette.onError
            onClicked: dialog.pop(true)
        }
    ]
    Label {
        width: parent ? parent.width : implicitWidth
        wrapMode: Text.Wrap
        text: L10n.message("panelTicketCloseConfirmDesc")
        color: WidgetPalette.onSurfaceVariant
    }
}
