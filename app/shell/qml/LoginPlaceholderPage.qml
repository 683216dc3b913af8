// Shown instead of the home shell while no panel token is stored; the
// panel's sign-in replaces it.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n

Item {
    objectName: "loginPage"
    Label {
        objectName: "loginTitle"
        anchors.centerIn: parent
        text: L10n.message("panelLoginBtn")
        font.pixelSize: 28
        font.weight: Font.Medium
    }
}
