// After the panel's update check: the message (or the default text) and
// "Later" / "Update Now". Update Now closes first, then opens the link in
// the browser when it is an http or https address with a host; any other
// link (empty, not a URI, another scheme) only closes.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: dialog
    objectName: "updateAvailableDialog"
    property string message
    property string link
    property var closeHandler: null
    // The external browser (the host's launcher); none: nothing opens.
    property var openExternal: null
    property color accent: WidgetPalette.primary

    implicitWidth: 340
    implicitHeight: column.implicitHeight + 48
    radius: 20
    color: WidgetPalette.surfaceContainerHigh

    function isUri(text) { return /^https?:\/\/[^\s\/?#@]+[^\s]*$/i.test(text) }
    function close() { if (typeof closeHandler === "function") closeHandler() }
    function updateNow() {
        close()
        const target = link.trim()
        if (target !== "" && isUri(target) && typeof openExternal === "function")
            return openExternal(target)
        return false
    }

    Column {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14
        Rectangle {
            width: 52
            height: 52
            radius: 14
            gradient: Gradient {
                GradientStop { position: 0; color: dialog.accent }
                GradientStop { position: 1; color: Qt.rgba(dialog.accent.r, dialog.accent.g, dialog.accent.b, 0.7) }
            }
            Label { anchors.centerIn: parent; text: "\u2B07"; color: "white"; font.pixelSize: 24 }
        }
        Label {
            objectName: "updateTitle"
            text: L10n.message("panelUpdateAvailable")
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "updateMessage"
            width: parent.width
            wrapMode: Text.Wrap
            text: dialog.message !== "" ? dialog.message : L10n.message("panelUpdateAvailableDesc")
        }
        Row {
            width: parent.width
            spacing: 12
            Button {
                objectName: "updateLater"
                width: (parent.width - 12) / 2
                flat: true
                text: L10n.message("panelUpdateLater")
                onClicked: dialog.close()
            }
            Button {
                objectName: "updateNow"
                width: (parent.width - 12) / 2
                highlighted: true
                text: L10n.message("panelUpdateNow")
                onClicked: dialog.updateNow()
            }
        }
    }
}
