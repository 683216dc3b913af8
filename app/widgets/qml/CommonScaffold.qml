// The frame of most desktop pages: a header (back button, centred bold
// title, actions) over a translucent rounded panel holding the body, and a
// veil with a spinner that takes the taps while loading.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets

Item {
    id: scaffold
    objectName: "commonScaffold"

    property string title
    property list<Item> actions
    default property alias body: panelBody.data
    // Where the body sits, for frames that place one item themselves.
    readonly property alias panelItem: panelBody
    property Item floatingActionButton
    property bool isLoading: false
    // function () called by the back button instead of closing the page.
    property var onBack

    readonly property bool dark: Material.theme === Material.Dark
    readonly property color panelFill: dark ? Qt.rgba(0, 0, 0, 0.30) : Qt.rgba(1, 1, 1, 0.50)
    readonly property color panelEdge: dark ? Qt.rgba(1, 1, 1, 0.15) : Qt.rgba(1, 1, 1, 0.80)
    // Back is offered when the page can be left: a route of its own
    // below others, or an onBack.
    readonly property bool canGoBack: !!onBack || Routes.routeOf(scaffold) !== null

    function goBack() {
        if (onBack)
            onBack()
        else
            Routes.popIfCurrent(scaffold, false, undefined)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 16
            Layout.rightMargin: 24
            spacing: 0

            Rectangle {
                objectName: "backButton"
                visible: scaffold.canGoBack
                implicitWidth: 44
                implicitHeight: 44
                radius: 14
                color: scaffold.panelFill
                border.width: 1.5
                border.color: scaffold.panelEdge
                antialiasing: true
                Label {
                    anchors.centerIn: parent
                    text: "\u2190"
                    font.pixelSize: 24
                    color: scaffold.Material.primary
                }
                TapHandler { onTapped: scaffold.goBack() }
            }
            Item { visible: !scaffold.canGoBack; implicitWidth: 44; implicitHeight: 44 }

            Label {
                objectName: "scaffoldTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: scaffold.title
                font.pixelSize: 20
                font.weight: Font.Bold
                color: scaffold.Material.foreground
                elide: Text.ElideRight
            }

            Row {
                visible: scaffold.actions.length > 0
                spacing: 4
                children: scaffold.actions
            }
            Item { visible: scaffold.actions.length === 0; implicitWidth: 44; implicitHeight: 44 }
        }

        Rectangle {
            objectName: "scaffoldPanel"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            radius: 24
            color: scaffold.panelFill
            border.width: 1.5
            border.color: scaffold.panelEdge
            clip: true
            Item {
                id: panelBody
                anchors.fill: parent
                anchors.margins: 1.5
            }
        }
    }

    Item {
        id: fabSlot
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: childrenRect.width
        height: childrenRect.height
        data: scaffold.floatingActionButton ? [scaffold.floatingActionButton] : []
    }

    Rectangle {
        objectName: "loadingVeil"
        anchors.fill: parent
        visible: scaffold.isLoading
        color: Qt.rgba(0, 0, 0, 0.10)
        BusyIndicator { anchors.centerIn: parent; running: scaffold.isLoading }
        // Taps stop here while loading.
        MouseArea { anchors.fill: parent; hoverEnabled: true; acceptedButtons: Qt.AllButtons }
    }
}
