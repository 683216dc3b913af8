import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Widgets

// The find panel over a plain editor: no space without a search, "none"
// and disabled arrows until the query matches, 1/1 with one match (the
// arrows stay on it), Enter and the arrows around both ends, the toggles,
// close, and the two layouts' heights and lines.
Item {
    id: window
    width: 720
    height: 480

    Column {
        id: column
        anchors.fill: parent
        CodeFindPanel {
            id: panel
            width: parent.width
            controller: editor.findController
        }
        PlainCodeEditor {
            id: editor
            width: parent.width
            height: 300
            text: "proxies:\n  - name: Alpha\n  - name: beta\nrules:\n  - MATCH,alpha\n"
        }
    }

    TestCase {
        name: "CodeFindPanel"
        when: windowShown

        function init() {
            panel.compact = false
            editor.findController.query = ""
            editor.findController.caseSensitive = false
            editor.findController.regex = false
        }
        function cleanup() { editor.findController.close() }

        function shown(name) { return findChild(panel, name) }
        // The column places the editor below the opened panel when it is
        // next polished; until then the editor lies over the panel's
        // buttons and takes their clicks.
        function openSearch() {
            editor.findController.openSearch()
            waitForItemPolished(column)
        }
        function typeQuery(text) {
            const field = shown("findQueryField")
            field.forceActiveFocus()
            field.selectAll()
            if (text === "")
                keyClick(Qt.Key_Backspace)
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function test_noSearchTakesNoSpace() {
            compare(panel.height, 0)
            compare(panel.visible, false)
        }

        function test_noneThenOneMatch() {
            openSearch()
            compare(panel.height, 60)
            compare(shown("findResultText").text, "none")
            verify(!shown("findPrevious").enabled)
            verify(!shown("findNext").enabled)
            verify(shown("findQueryField").activeFocus, "the query takes the focus")

            typeQuery("zzz")
            compare(shown("findResultText").text, "none")
            verify(!shown("findNext").enabled)

            typeQuery("MATCH")
            compare(shown("findResultText").text, "1/1")
            verify(shown("findPrevious").enabled && shown("findNext").enabled)
            const start = editor.text.indexOf("MATCH")
            compare(editor.selectedText, "MATCH")
            mouseClick(shown("findNext"))
            compare(shown("findResultText").text, "1/1")
            mouseClick(shown("findPrevious"))
            compare(shown("findResultText").text, "1/1")
            compare(editor.selectionStart, start)
        }

        function test_enterArrowsAndToggles() {
            openSearch()
            typeQuery("alpha")
            compare(shown("findResultText").text, "1/2")
            compare(editor.selectedText, "Alpha")
            keyClick(Qt.Key_Return)
            compare(shown("findResultText").text, "2/2")
            compare(editor.selectedText, "alpha")
            verify(shown("findQueryField").activeFocus, "Enter keeps the focus in the query")
            keyClick(Qt.Key_Return)
            compare(shown("findResultText").text, "1/2", "next after the last is the first")
            mouseClick(shown("findPrevious"))
            compare(shown("findResultText").text, "2/2", "previous before the first is the last")

            mouseClick(shown("findCaseToggle"))
            verify(editor.findController.caseSensitive)
            compare(shown("findResultText").text, "1/1")
            mouseClick(shown("findCaseToggle"))
            verify(!editor.findController.caseSensitive)

            typeQuery("^  - name")
            compare(shown("findResultText").text, "none")
            mouseClick(shown("findRegexToggle"))
            verify(editor.findController.regex)
            compare(shown("findResultText").text, "1/2")

            mouseClick(shown("findClose"))
            verify(!editor.findController.active)
            compare(panel.height, 0)
        }

        function test_layouts_data() {
            return [
                { tag: "desktop: one line", compact: false, height: 60 },
                { tag: "mobile: query on the second line", compact: true, height: 112 },
            ]
        }
        function test_layouts(data) {
            panel.compact = data.compact
            openSearch()
            compare(panel.height, data.height)
            compare(shown("findStrip").height, data.height - 8)
            const row = shown("findQueryRow"), result = shown("findResultText"), buttons = shown("findButtons")
            const rowCentre = row.mapToItem(panel, 0, row.height / 2).y
            const resultCentre = result.mapToItem(panel, 0, result.height / 2).y
            const buttonsRight = buttons.mapToItem(panel, buttons.width, 0).x
            compare(Math.round(buttonsRight), panel.width - 16, "buttons at the right edge")
            if (data.compact) {
                verify(rowCentre - resultCentre >= 20, "query below the counter: " + rowCentre + " " + resultCentre)
                compare(Math.round(row.mapToItem(panel, 0, row.height).y), data.height - 8 - 12)
                compare(row.width, panel.width - 32)
            } else {
                compare(Math.round(rowCentre), Math.round(resultCentre))
                compare(row.width, 360)
                verify(result.mapToItem(panel, 0, 0).x >= row.mapToItem(panel, row.width, 0).x + 12)
            }
            compare(shown("findQueryField").height, AppTheme.bodyMediumHeight + 16)
        }
    }
}
