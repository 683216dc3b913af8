import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Widgets

// The selection menu over a plain editor: which items each editor state
// gets, when the menu closes itself, and that an item runs and closes.
Item {
    id: window
    width: 720
    height: 480

    PlainCodeEditor {
        id: editor
        y: 120
        width: parent.width
        height: 300
    }

    TestCase {
        name: "EditorSelectionMenu"
        when: windowShown

        function cleanup() { editor.selectionMenu.hide() }

        function menuItems() {
            const entry = editor.selectionMenu.entry
            if (!entry || !entry.visible)
                return null
            const names = []
            for (let key of entry.items) {
                const button = findChild(entry.contentItem, "menuItem_" + key)
                verify(button && button.visible, key)
                names.push(button.text)
            }
            return names
        }

        function setUp(text, readOnly, from, to) {
            editor.selectionMenu.hide()
            editor.readOnly = readOnly
            editor.text = text
            editor.select(from, to)
        }

        function test_items_data() {
            const text = "rules:\n  - MATCH,DIRECT"
            return [
                { tag: "editable, nothing selected: Paste", readOnly: false, text: text, from: 3, to: 3,
                  items: ["Paste"] },
                { tag: "read-only with a selection: Copy and Select all", readOnly: true, text: text, from: 0, to: 5,
                  items: ["Copy", "Select all"] },
                { tag: "editable with a selection: all four", readOnly: false, text: text, from: 0, to: 5,
                  items: ["Copy", "Paste", "Cut", "Select all"] },
                { tag: "editable, whole text: no Select all", readOnly: false, text: text, from: 0, to: text.length,
                  items: ["Copy", "Paste", "Cut"] },
                { tag: "read-only, whole text: Copy", readOnly: true, text: text, from: 0, to: text.length,
                  items: ["Copy"] },
                { tag: "read-only, nothing selected: no menu", readOnly: true, text: text, from: 2, to: 2,
                  items: null },
            ]
        }
        function test_items(data) {
            setUp(data.text, data.readOnly, data.from, data.to)
            mouseClick(editor, 100, 10, Qt.RightButton)
            compare(menuItems(), data.items)
            if (data.items === null)
                compare(editor.selectionMenu.entry, null)
        }

        function test_pasteStaysUntilTheValueChanges() {
            setUp("abc def", false, 2, 2)
            editor.showSelectionMenu(Qt.point(20, 10))
            compare(menuItems(), ["Paste"])
            verify(!editor.selectionMenu.freshlyShown)
            // The menu is above the press, inside the window.
            const entry = editor.selectionMenu.entry
            verify(entry.y + entry.height <= editor.mapToItem(window, 0, 10).y + 1, entry.y + " " + entry.height)
            editor.cursorPosition = 4
            compare(menuItems(), null, "closed at the next change")
            compare(editor.selectionMenu.entry, null)
        }

        function test_deselectingCloses() {
            setUp("abc def", false, 0, 3)
            editor.showSelectionMenu()
            compare(menuItems(), ["Copy", "Paste", "Cut", "Select all"])
            editor.select(0, 5)
            compare(menuItems(), ["Copy", "Paste", "Cut", "Select all"], "a new selection keeps it")
            editor.deselect()
            compare(menuItems(), null)
        }

        function test_itemRunsAndCloses() {
            setUp("abc def", true, 0, 3)
            editor.showSelectionMenu()
            const button = findChild(editor.selectionMenu.entry.contentItem, "menuItem_selectAll")
            mouseClick(button)
            compare(editor.selectedText, "abc def")
            compare(editor.selectionMenu.entry, null)
            verify(editor.selectionMenu.freshlyShown)
        }

        function test_pressOutsideReachesTheEditor() {
            setUp("abc def\nsecond line", false, 0, 3)
            editor.forceActiveFocus()
            editor.showSelectionMenu()
            verify(menuItems() !== null)
            const end = editor.positionToRectangle(editor.length)
            mouseClick(editor, end.x + 2, end.y + end.height / 2)
            compare(editor.cursorPosition, editor.length, "the press moved the editor's cursor")
            compare(menuItems(), null, "and the empty selection closed the menu")
        }

        function test_newShowReplaces() {
            setUp("abc def", false, 0, 3)
            editor.showSelectionMenu()
            const first = editor.selectionMenu.entry
            editor.showSelectionMenu()
            verify(editor.selectionMenu.entry !== first)
            compare(menuItems(), ["Copy", "Paste", "Cut", "Select all"])
        }
    }
}
