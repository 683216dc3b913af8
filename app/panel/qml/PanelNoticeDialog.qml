// The provider's notice: an optional picture (through the bounded image
// cache; one that fails takes no space), an optional title, the text in
// the rich-content view scrolling within half the window's height, "Got
// it" and "Don't show again today".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Rectangle {
    id: dialog
    objectName: "panelNoticeDialog"
    property string content
    property string imageUrl
    property string title
    property real windowHeight: Window.height > 0 ? Window.height : 600
    property var dismissTodayHandler: null
    signal closeRequested()

    implicitWidth: 360
    implicitHeight: column.implicitHeight
    radius: 24
    clip: true
    color: WidgetPalette.dark ? "#1E1E24" : "white"

    PanelCachedImage { id: picture; url: dialog.imageUrl }

    ColumnLayout {
        id: column
        width: dialog.width
        spacing: 0
        Image {
            objectName: "noticeImage"
            Layout.fillWidth: true
            readonly property bool shown: dialog.imageUrl !== "" && !picture.failed && status !== Image.Error
                                          && picture.source.toString() !== ""
            Layout.preferredHeight: shown ? Math.min(implicitHeight * (dialog.width / Math.max(1, implicitWidth)), 200) : 0
            visible: shown
            source: picture.source
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
        }
        Label {
            objectName: "noticeTitle"
            visible: dialog.title !== ""
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: dialog.title
            font.pixelSize: 18
            font.bold: true
        }
        Rectangle {
            visible: dialog.title !== ""
            Layout.fillWidth: true
            Layout.topMargin: 12
            height: 1
            color: WidgetPalette.outlineVariant
        }
        Flickable {
            objectName: "noticeContent"
            visible: dialog.content !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(body.implicitHeight + 32, dialog.windowHeight / 2)
            contentHeight: body.implicitHeight + 32
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            RichContentText {
                id: body
                x: 20
                y: 16
                width: dialog.width - 40
                text: dialog.content
            }
            ScrollBar.vertical: ScrollBar {}
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: WidgetPalette.outlineVariant }
        Button {
            objectName: "noticeGotIt"
            Layout.fillWidth: true
            Layout.margins: 16
            Layout.bottomMargin: 0
            highlighted: true
            text: L10n.message("panelIKnow")
            onClicked: dialog.closeRequested()
        }
        Button {
            objectName: "noticeNotToday"
            flat: true
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            text: L10n.message("panelDontShowToday")
            onClicked: {
                if (typeof dialog.dismissTodayHandler === "function") dialog.dismissTodayHandler()
                dialog.closeRequested()
            }
        }
    }
}
