// The app's one window: fixed 720 x 720, placed and shown by the entry
// after its set-up. The system frame stays until the app has a title bar
// of its own.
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
    maximumWidth: 720
    minimumHeight: 720
    maximumHeight: 720
    visible: false
    Material.theme: Material.System

    ApplicationRoot {
        anchors.fill: parent
    }
}
