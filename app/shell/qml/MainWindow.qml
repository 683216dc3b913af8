// The app's one window: 720 x 720 while normal, placed and shown by the
// entry after its set-up. No system frame: the root draws the title bar.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Shell

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Tessarvind"
    width: 720
    height: 720
    minimumWidth: 720
    minimumHeight: 720
    visible: false
    flags: Qt.Window | Qt.FramelessWindowHint
    Material.theme: appRoot.themeMode === "dark" ? Material.Dark
                    : appRoot.themeMode === "light" ? Material.Light : Material.System
    Material.accent: appRoot.primaryColor

    ApplicationRoot {
        id: appRoot
        objectName: "applicationRoot"
        anchors.fill: parent
    }
}
