// The page shown when start-up failed. Its texts are fixed English: it
// appears before any localisation exists.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

Page {
    id: page
    property string error
    property string stack
    signal copyRequested()

    readonly property color errorColor: Material.color(Material.Red)

    header: ToolBar {
        Material.background: page.errorColor
        Material.foreground: "white"
        Label {
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            text: "Init Failed"
            font.pixelSize: 20
            color: "white"
        }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        anchors.margins: 16
        contentHeight: column.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: scroll.width
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                // A warning mark drawn here: no icon font is assumed.
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 24
                    implicitHeight: 24
                    radius: 12
                    color: page.errorColor
                    Label {
                        anchors.centerIn: parent
                        text: "!"
                        color: "white"
                        font.bold: true
                        font.pixelSize: 16
                    }
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.bold: true
                    text: "The application encountered a critical error during startup and cannot continue."
                }
            }
            Label {
                text: "Error Details:"
                font.bold: true
                font.pixelSize: 16
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: errorText.implicitHeight + 24
                radius: 8
                color: Qt.rgba(page.errorColor.r, page.errorColor.g, page.errorColor.b, 0.12)
                border.color: Qt.rgba(page.errorColor.r, page.errorColor.g, page.errorColor.b, 0.5)
                TextEdit {
                    id: errorText
                    objectName: "errorText"
                    anchors.fill: parent
                    anchors.margins: 12
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: page.error
                    color: Material.foreground
                    font.pixelSize: 15
                }
            }
            Label {
                text: "Stack Trace:"
                font.bold: true
                font.pixelSize: 16
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: stackText.implicitHeight + 24
                radius: 8
                color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
                TextEdit {
                    id: stackText
                    anchors.fill: parent
                    anchors.margins: 12
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: page.stack
                    color: Material.foreground
                    font.family: "monospace"
                    font.pointSize: 12
                }
            }
            // Room below the text so the floating button never covers it.
            Item { implicitHeight: 80 }
        }
    }

    RoundButton {
        id: copyButton
        objectName: "copyDetails"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        radius: 16
        padding: 16
        leftPadding: 20
        rightPadding: 20
        highlighted: true
        font.pixelSize: 16
        font.capitalization: Font.MixedCase
        onClicked: {
            page.copyRequested()
            copied.open()
        }
        contentItem: Row {
            spacing: 10
            // Two sheets: the copy mark.
            Item {
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                Rectangle { x: 5; y: 0; width: 13; height: 13; color: "transparent"; border.color: "white"; border.width: 2; radius: 2 }
                Rectangle { x: 0; y: 5; width: 13; height: 13; color: copyButton.background.color; border.color: "white"; border.width: 2; radius: 2 }
            }
            Label {
                text: "Copy Details"
                color: "white"
                font: copyButton.font
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    Popup {
        id: copied
        x: 16
        y: page.height - height - 16 - page.header.height
        padding: 12
        closePolicy: Popup.NoAutoClose
        background: Rectangle { color: "#323232"; radius: 4 }
        Label {
            text: "Error details copied to clipboard"
            color: "white"
        }
        Timer {
            running: copied.visible
            interval: 2000
            onTriggered: copied.close()
        }
    }
}
