// The minimal interface of a failed start: English, the system's theme
// mode, the init-failure page as its only page.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Shell

ApplicationWindow {
    id: window
    objectName: "initFailedWindow"
    title: ""
    width: 720
    height: 720
    visible: false
    Material.theme: Material.System
    required property InitFailure failure

    InitFailedPage {
        anchors.fill: parent
        error: window.failure.error
        stack: window.failure.stack
        onCopyRequested: window.failure.copyDetails()
    }
}
