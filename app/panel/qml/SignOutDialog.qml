// The sign-out confirmation: title, message, "Cancel" and a red "Sign Out".
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: dialog
    objectName: "signOutDialog"
    property var cancelHandler: null
    property var confirmHandler: null

    implicitWidth: 320
    implicitHeight: column.implicitHeight + 48
    radius: 24
    color: WidgetPalette.dark ? "#1E1E24" : "white"

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: dialog.width - 48
        spacing: 14
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: L10n.message("panelLogoutConfirm")
            font.pixelSize: 18
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: L10n.message("panelLogoutConfirmDesc")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Button {
                objectName: "signOutCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: L10n.message("cancel")
                onClicked: if (typeof dialog.cancelHandler === "function") dialog.cancelHandler()
            }
            Button {
                objectName: "signOutConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: L10n.message("panelLogout")
                palette.button: "#EF4444"
                palette.buttonText: "white"
                // Material draws the label in its own foreground.
                Material.foreground: "white"
                background: Rectangle { radius: 12; color: "#EF4444"; opacity: parent.pressed ? 0.85 : 1 }
                onClicked: if (typeof dialog.confirmHandler === "function") dialog.confirmHandler()
            }
        }
    }
}
