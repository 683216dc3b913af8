// The frame of every app dialog: a title, a scrolling content box no wider
// than 300 (less on a narrow window) and no higher than 500, and the
// actions at the bottom right. It takes no part in the route's animation;
// the route around it (Routes.showCommonDialog) fades and scales it.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets

Pane {
    id: dialog
    objectName: "commonDialog"

    property string title
    // The content: one item, scrolled when it is taller than the box.
    default property alias content: box.flickableData
    property list<Item> actions
    // Insets around the content box; missing sides keep these defaults.
    property var contentPadding: ({})
    readonly property var defaultContentPadding: ({ left: 24, top: 16, right: 24, bottom: 24 })

    // The window the dialog is shown in stands for the screen.
    property real screenWidth: Window.width
    property real screenHeight: Window.height
    readonly property real boxWidth: DialogLayout.contentWidth(screenWidth)
    readonly property real boxMaxHeight: DialogLayout.contentMaxHeight(screenHeight)

    // Closes the dialog's route with the result, when it is the top route.
    function pop(result) { Routes.popIfCurrent(dialog, true, result) }

    function inset(side) {
        const p = contentPadding || {}
        return p[side] !== undefined ? p[side] : defaultContentPadding[side]
    }

    padding: 0
    Material.elevation: 6
    background: Rectangle {
        radius: 28
        color: dialog.Material.dialogColor
    }

    ColumnLayout {
        spacing: 0

        Label {
            objectName: "commonDialogTitle"
            visible: dialog.title.length > 0
            text: dialog.title
            font.pixelSize: 24
            wrapMode: Text.Wrap
            Layout.maximumWidth: dialog.boxWidth + dialog.inset("left") + dialog.inset("right")
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 24
        }

        Flickable {
            id: box
            objectName: "commonDialogContent"
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width
            readonly property Item first: contentItem.children.length > 0 ? contentItem.children[0] : null
            contentHeight: first ? first.height : 0
            Layout.preferredWidth: dialog.boxWidth
            Layout.preferredHeight: Math.min(contentHeight, dialog.boxMaxHeight)
            Layout.leftMargin: dialog.inset("left")
            Layout.rightMargin: dialog.inset("right")
            Layout.topMargin: dialog.inset("top")
            Layout.bottomMargin: dialog.inset("bottom")
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        }

        Row {
            objectName: "commonDialogActions"
            visible: dialog.actions.length > 0
            spacing: 8
            children: dialog.actions
            Layout.alignment: Qt.AlignRight
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
        }
    }
}
