import QtQuick
import Tarvix.Widgets

// A panel body of unknown format (HTML, Markdown or plain text with its web
// addresses as links), as wide as it is given and as high as its content.
// Every link tap goes to ViewHelpers.openLinkText; nothing the body names
// is loaded (RichContentModel).
Item {
    id: root

    property string text
    readonly property alias format: renderer.format
    readonly property alias linkRecognizers: renderer.linkRecognizers
    readonly property alias model: renderer
    readonly property alias textEdit: edit

    implicitWidth: edit.implicitWidth
    implicitHeight: edit.implicitHeight

    RichContentModel {
        id: renderer
        objectName: "linkRecognizers"
        text: root.text
        textColor: WidgetPalette.onSurface
        headingColor: WidgetPalette.onSurface
        primary: WidgetPalette.primary
        background: WidgetPalette.surface
    }

    TextEdit {
        id: edit
        width: root.width
        readOnly: true
        // The HTML renderer shows; Markdown and plain text can be selected.
        selectByMouse: renderer.format !== "html"
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        horizontalAlignment: TextEdit.AlignLeft
        color: WidgetPalette.onSurface
        selectionColor: AppTheme.opacity38(WidgetPalette.primary)
        selectedTextColor: WidgetPalette.onSurface
        font.pixelSize: 15
        text: renderer.html
        onLinkActivated: link => renderer.activate(link)

        HoverHandler {
            cursorShape: edit.hoveredLink !== "" ? Qt.PointingHandCursor
                                                 : (edit.selectByMouse ? Qt.IBeamCursor : Qt.ArrowCursor)
        }
    }

    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "RichContentText"
        owned: [renderer]
    }
}
