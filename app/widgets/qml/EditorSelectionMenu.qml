// The code editor's selection menu: Copy, Paste, Cut and Select all as
// the editor's state allows (EditorMenuModel), floating in the overlay of
// the page by the selection. The editor calls show(context, controller,
// anchors) and hide(); `controller` is the editor (a TextEdit-like item:
// text, selectedText, selection, readOnly, copy/paste/cut/selectAll).
// Anchors: { primary: point above the selection, secondary: point below
// it or undefined }, in the context's coordinates. The menu takes no focus
// and no presses outside itself, so the editor keeps both.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

QtObject {
    id: menu

    // The floating layer while shown.
    property Popup entry: null
    readonly property bool freshlyShown: model.freshlyShown
    readonly property var items: model.items
    property var controller: null

    readonly property EditorMenuModel model: EditorMenuModel {}

    readonly property Component layer: Component {
        Popup {
            id: popup
            objectName: "editorSelectionMenu"
            property var anchorPoints: ({})
            property var items: []
            modal: false
            dim: false
            focus: false
            closePolicy: Popup.NoAutoClose
            padding: 4
            background: Rectangle {
                radius: 8
                color: WidgetPalette.surfaceContainerHigh
                border.width: 1
                border.color: WidgetPalette.outlineVariant
            }
            contentItem: Row {
                Repeater {
                    model: popup.items
                    ToolButton {
                        required property string modelData
                        required property int index
                        objectName: "menuItem_" + modelData
                        text: L10n[modelData]
                        focusPolicy: Qt.NoFocus
                        font: AppTheme.bodyMedium
                        leftPadding: index === 0 ? 12 : 8
                        rightPadding: index === popup.items.length - 1 ? 12 : 8
                        onClicked: menu.run(modelData)
                    }
                }
            }
            function place() {
                const area = parent
                if (!area)
                    return
                const p = menu.model.position(anchorPoints.primary || Qt.point(0, 0), anchorPoints.secondary,
                                              implicitWidth, implicitHeight, area.width, area.height)
                x = p.x
                y = p.y
            }
            onImplicitWidthChanged: place()
            onImplicitHeightChanged: place()
        }
    }

    function show(context, editorController, anchors) {
        hide()
        model.show()
        controller = editorController
        const overlay = model.layerOf(context)
        if (!overlay)
            return
        const toOverlay = function (point) {
            return point === undefined || point === null ? undefined : context.mapToItem(overlay, point.x, point.y)
        }
        entry = layer.createObject(overlay, {
            anchorPoints: { primary: toOverlay(anchors.primary), secondary: toOverlay(anchors.secondary) }
        })
        draw()
        if (entry) {
            entry.place()
            entry.open()
        }
    }

    // Also called while the owner is being destroyed, when the model may
    // already be gone: the layer is still taken down.
    function hide() {
        if (entry) {
            const gone = entry
            entry = null
            gone.close()
            gone.destroy()
        }
        controller = null
        if (model)
            model.hide()
    }

    // One drawing over the editor's value; the model says when it closes.
    function draw() {
        if (!entry)
            return
        const shown = model.draw(controller)
        if (!model.shown) {
            hide()
            return
        }
        entry.items = shown
    }

    function run(key) {
        const editor = controller
        if (editor && typeof editor[key] === "function")
            editor[key]()
        hide()
    }

    // Redrawn on every change of the editor's value: text or selection.
    readonly property Connections watch: Connections {
        target: menu.controller
        ignoreUnknownSignals: true
        function onTextChanged() { menu.draw() }
        function onSelectionStartChanged() { menu.draw() }
        function onSelectionEndChanged() { menu.draw() }
    }
}
