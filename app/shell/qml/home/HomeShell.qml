// The home shell: the page area above, the floating navigation bar below,
// and the back action (the Back key sequence and the mouse's back button).
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Shell

Item {
    id: shell
    objectName: "homeShell"
    required property HomeNavigation navigation
    anchors.fill: parent

    onWidthChanged: navigation.setViewSize(width, height)
    onHeightChanged: navigation.setViewSize(width, height)
    Component.onCompleted: navigation.setViewSize(width, height)

    function goBack() {
        const page = pages.currentPage()
        const inner = page ? page.innerNavigator : null
        if (navigation.back(inner ? inner.depth : 0) && inner)
            inner.pop()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        HomePageView {
            id: pages
            Layout.fillWidth: true
            Layout.fillHeight: true
            navigation: shell.navigation
        }

        NavigationBar {
            Layout.fillWidth: true
            navigation: shell.navigation
        }
    }

    Shortcut {
        sequences: [StandardKey.Back]
        context: Qt.WindowShortcut
        onActivated: shell.goBack()
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.BackButton
        onClicked: shell.goBack()
    }
}
