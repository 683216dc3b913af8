// A plain text editor standing in for the code editor view: monospace
// text, its find controller (`findController`) whose current match it
// selects, and its selection menu on a right click or a long press.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

TextArea {
    id: editor
    objectName: "plainCodeEditor"

    readonly property FindController findController: FindController {
        document: editor.textDocument
        onCurrentMatchChanged: {
            if (currentIndex >= 0)
                editor.select(currentStart, currentEnd)
        }
    }
    readonly property EditorSelectionMenu selectionMenu: EditorSelectionMenu {}

    font.family: "monospace"
    font.pixelSize: AppTheme.bodyMedium.pixelSize > 0 ? AppTheme.bodyMedium.pixelSize : 14
    selectByMouse: true
    leftPadding: 8
    wrapMode: TextEdit.NoWrap

    // The menu stands above the selection (at the press when nothing is
    // selected) and below its end.
    function showSelectionMenu(at) {
        const hasSelection = selectionStart !== selectionEnd
        const first = positionToRectangle(selectionStart)
        const last = positionToRectangle(selectionEnd)
        selectionMenu.show(editor, editor, {
            primary: hasSelection || at === undefined ? Qt.point(first.x, first.y) : at,
            secondary: hasSelection ? Qt.point(last.x, last.y + last.height) : undefined
        })
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: function (point) { editor.showSelectionMenu(point.position) }
    }
    TapHandler {
        acceptedDevices: PointerDevice.TouchScreen
        onLongPressed: editor.showSelectionMenu(point.position)
    }
    Component.onDestruction: if (selectionMenu) selectionMenu.hide()
}
