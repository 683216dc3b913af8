import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets
import Tarvix.Pages.Editor

// The editor page as its openers use it: opened with Routes.openPage on a
// navigator, typed into with the keyboard, its menu and dialogs pressed.
Item {
    id: window
    width: 900
    height: 700

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: Item {}
        Component.onCompleted: Routes.navigatorKey = root
    }

    Component {
        id: editorPage
        EditorPage {}
    }

    TestCase {
        id: test
        name: "EditorPage"
        when: windowShown

        property var page: null
        property var route: null
        property var result: "(open)"

        // On the window itself: no route, no transition to wait for.
        function open(props) {
            result = "(open)"
            page = editorPage.createObject(window, props)
            page.anchors.fill = window
            return page
        }

        // Through the navigator, as openers do.
        function openRoute(props) {
            result = "(open)"
            route = Routes.openPage(function () { return editorPage.createObject(null, props) }, window)
            route.then(function (r) { test.result = r })
            page = route.content
            verify(page !== null)
            // The stack takes no input while its transition runs.
            tryVerify(function () { return !root.stack.busy }, 2000)
            return page
        }

        function cleanup() {
            if (page && !route)
                page.destroy()
            route = null
            for (let i = 0; i < 8 && root.currentRoute; ++i) {
                root.pop(undefined)
                tryVerify(function () { return !root.stack.busy && Routes.openRoutes.length === root.depth }, 2000)
            }
            page = null
            EditorTesting.chooseFile("")
        }

        function saveButton() { return findChild(page, "saveButton") }
        function menuLabels() {
            return page.menuItems.map(function (i) { return i.label })
        }
        function usable(label) {
            const item = page.menuItems.find(function (i) { return i.label === label })
            return typeof item.onPressed === "function" || (item.subItems || []).length > 0
        }
        function typeInEditor(keys) {
            mouseClick(page.editor, 40, 12)
            for (let i = 0; i < keys.length; ++i)
                keyClick(keys[i])
        }

        // Leaving, or going away, with the selection menu shown takes the
        // menu down without an error on the way out.
        function test_goneWithTheSelectionMenuShown_data() {
            return [{ tag: "popped", routed: true }, { tag: "destroyed", routed: false }]
        }
        function test_goneWithTheSelectionMenuShown(data) {
            failOnWarning(/./)
            const props = { title: "config.yaml", initialText: "mixed-port: 7890\n" }
            let p = data.routed ? openRoute(props) : open(props)
            let destroyed = false
            p.Component.destruction.connect(function () { destroyed = true })
            const shownLayers = function () {
                return Array.prototype.filter.call(Overlay.overlay.children, function (c) { return c.visible }).length
            }
            const before = shownLayers()
            p.editor.select(0, 5)
            p.editor.showSelectionMenu()
            tryVerify(function () { return shownLayers() > before }, 2000, "the menu is shown")
            if (data.routed) {
                root.pop(undefined)
            } else {
                p.destroy()
            }
            p = null
            page = null
            route = null
            // A popped page is the engine's to collect.
            tryVerify(function () { gc(); return destroyed }, 3000)
            tryVerify(function () { return shownLayers() === before }, 2000, "the menu outlived its page")
        }

        function test_readOnlyPreview() {
            open({ title: "config.yaml", initialText: "mixed-port: 7890\nmode: rule\n", languages: ["yaml"],
                   supportRemoteDownload: true })
            verify(page.readOnly)
            verify(!saveButton().visible)
            compare(menuLabels(), ["Search", "undo", "redo"])
            mouseClick(page.editor, 40, 12)
            verify(!page.editor.activeFocus)
            keyClick("x")
            compare(page.editorText(), "mixed-port: 7890\nmode: rule\n")
            EditorTesting.chooseFile(EditorTesting.writeFile("other.yaml", "783a2031"))
            page.importFromFile()
            compare(page.importFromUrl(), null)
            compare(page.editorText(), "mixed-port: 7890\nmode: rule\n")
            // Search still works, from the menu's entry, over the selection.
            page.editor.select(0, 5)
            page.openSearch()
            verify(page.findController.active)
            compare(page.findController.query, "mixed")
            compare(page.findController.matchCount, 1)
            page.findController.query = "e"
            compare(page.findController.counterText, "1/3")
        }

        function popupEntries(item, label, out) {
            out = out || []
            if (item.objectName === "popupEntry" && item.label === label && item.visible)
                out.push(item)
            for (let i = 0; i < item.children.length; ++i)
                popupEntries(item.children[i], label, out)
            return out
        }
        function pressMenu(labels) {
            const box = findChild(page, "menuBox")
            mouseClick(box.target)
            tryVerify(function () { return box.route.opened && box.route.content !== null })
            for (let i = 0; i < labels.length; ++i) {
                let entry = null
                tryVerify(function () {
                    entry = popupEntries(box.route.content, labels[i])[0]
                    return entry !== undefined && entry.opacity === 1 && entry.parent.parent.opacity === 1
                })
                mouseClick(entry)
            }
            tryVerify(function () { return !box.route.visible })
        }

        // The menu as a user presses it: Search opens the find panel with
        // the selection; a disabled Undo closes nothing and does nothing;
        // External fetch -> Import from file runs the import.
        function test_menuEntries() {
            open({ initialText: "name: a\n", languages: ["yaml"], saveCallback: function () {},
                   supportRemoteDownload: true })
            page.editor.select(0, 4)
            pressMenu(["Search"])
            verify(page.findController.active)
            compare(page.findController.query, "name")
            verify(findChild(page, "codeFindPanel").visible)
            EditorTesting.chooseFile(EditorTesting.writeFile("new.yaml", "783a2031"))
            pressMenu(["External fetch", "Import from file"])
            compare(page.editorText(), "x: 1")
            verify(usable("undo"))
        }

        function test_title_data() {
            return [
                { tag: "not editable", title: "Profile", editable: false, enabled: false, shown: "Profile" },
                { tag: "empty shows the hint", title: "", editable: false, enabled: false, shown: "" },
                { tag: "editable", title: "script", editable: true, enabled: true, shown: "script" }
            ]
        }
        function test_title(data) {
            open({ title: data.title, titleEditable: data.editable, initialText: "", languages: ["javascript"],
                   saveCallback: function () {} })
            const field = findChild(page, "titleField")
            compare(field.enabled, data.enabled)
            compare(field.text, data.shown)
            compare(field.placeholderText, "Unnamed")
        }

        function test_saveFollowsEdits() {
            let saved = null
            open({ title: "p", initialText: "a: 1\n", languages: ["yaml"],
                   saveCallback: function (p, title, text) { saved = [title, text] } })
            verify(saveButton().visible)
            verify(!saveButton().enabled)
            verify(!usable("undo"))
            verify(!usable("redo"))
            typeInEditor(["z"])
            verify(saveButton().enabled)
            verify(usable("undo"))
            mouseClick(saveButton())
            compare(saved[0], "p")
            verify(saved[1] !== "a: 1\n" && saved[1].indexOf("z") >= 0)
            // The page does not close on its own.
            compare(test.result, "(open)")
            page.undo()
            verify(!saveButton().enabled)
            verify(usable("redo"))
        }

        function test_titleLimitAndTitleChange() {
            const forty = "t".repeat(40)
            open({ title: forty, titleEditable: true, initialText: "x", languages: ["javascript"],
                   saveCallback: function () {} })
            const field = findChild(page, "titleField")
            mouseClick(field)
            keyClick(Qt.Key_End)
            keyClick("z")
            compare(field.text, forty)
            verify(!saveButton().enabled)
            keyClick(Qt.Key_Backspace)
            verify(saveButton().enabled)
        }

        function test_saveClosesWithItsResult() {
            openRoute({ title: "p", initialText: "a: 1", languages: ["yaml"],
                   saveCallback: function (p, title, text) { p.close("saved:" + text) } })
            typeInEditor([Qt.Key_End, "0"])
            mouseClick(saveButton())
            tryCompare(test, "result", "saved:a: 10")
        }

        function test_leaveRule() {
            let answer = false
            let asked = []
            openRoute({ title: "p", initialText: "a", languages: ["yaml"], saveCallback: function () {},
                   popCallback: function (p, title, text) {
                       asked.push(title + "|" + text)
                       return new Promise(function (resolve) { resolve(answer) })
                   } })
            mouseClick(findChild(page, "backButton"))
            tryCompare(asked, "length", 1)
            compare(asked[0], "p|a")
            wait(0)
            compare(test.result, "(open)")
            answer = true
            page.requestBack()
            tryCompare(test, "result", undefined)
        }

        function test_withoutOnPopBackCloses() {
            openRoute({ initialText: "a", languages: ["yaml"] })
            mouseClick(findChild(page, "backButton"))
            tryCompare(test, "result", undefined)
            compare(Routes.openRoutes.length, 0)
        }

        function urlDialog() {
            tryVerify(function () { return root.currentRoute && root.currentRoute.kind === "dialog" })
            const route = root.currentRoute
            tryVerify(function () { return route.popup.opened }, 2000)
            return route.content
        }

        function test_urlFieldRules_data() {
            return [
                { tag: "empty", text: "", message: "Value cannot be empty" },
                { tag: "no scheme", text: "example.org/a.yaml", message: "Value must be a url" },
                { tag: "upper-case scheme", text: "HTTP://example.org", message: "Value must be a url" },
                { tag: "https", text: "https://example.org", message: "" },
                { tag: "ftp passes the dialog", text: "ftp://example.org", message: "" }
            ]
        }
        function test_urlFieldRules(data) {
            open({ initialText: "a", languages: ["yaml"], saveCallback: function () {}, supportRemoteDownload: true })
            page.importFromUrl()
            const dialog = urlDialog()
            dialog.field.text = data.text + " "
            dialog.field.text = data.text
            compare(dialog.field.message, data.message)
        }

        function importUrl(url) {
            page.importFromUrl()
            const dialog = urlDialog()
            dialog.field.text = url
            mouseClick(findChild(dialog, "submitButton"))
        }

        function test_urlImport() {
            open({ initialText: "old: 1\n", languages: ["yaml"], saveCallback: function () {}, supportRemoteDownload: true })
            compare(menuLabels(), ["Search", "undo", "redo", "External fetch"])
            importUrl(EditorTesting.serve("/empty", ""))
            tryCompare(page.editor, "text", "")
            compare(page.editor.cursorPosition, 0)
            verify(saveButton().enabled)
            page.undo()
            compare(page.editorText(), "old: 1\n")
            // A failed download and a refused scheme leave the text as it is.
            importUrl(EditorTesting.serve("/rules", "rules:\n  - MATCH,DIRECT\n").replace("/rules", "/gone"))
            tryVerify(function () { return !page.controller.importing })
            importUrl("ftp://127.0.0.1/x")
            wait(50)
            compare(page.editorText(), "old: 1\n")
            importUrl(EditorTesting.serve("/rules", "rules:\n  - MATCH,DIRECT\n"))
            tryCompare(page.editor, "text", "rules:\n  - MATCH,DIRECT\n")
        }

        function test_fileImport() {
            open({ initialText: "old: 1", languages: ["yaml"], saveCallback: function () {}, supportRemoteDownload: true })
            // "k: \xff" is not UTF-8: refused, the text unchanged.
            EditorTesting.chooseFile(EditorTesting.writeFile("bad.yaml", "6b3a20ff"))
            page.importFromFile()
            compare(page.editorText(), "old: 1")
            verify(!saveButton().enabled)
            EditorTesting.chooseFile(EditorTesting.writeFile("good.yaml", "6b3a20c3a90a"))
            page.importFromFile()
            compare(page.editorText(), "k: \u00e9\n")
            compare(page.editor.cursorPosition, 0)
            page.undo()
            compare(page.editorText(), "old: 1")
        }

        // Whether the band of the text's characters [from, to) holds pixels
        // near the colour (glyph stems reach it; edges blend with the
        // background).
        function inkOf(image, from, to, colour, near) {
            const a = page.editor.positionToRectangle(from)
            const b = page.editor.positionToRectangle(to)
            const topLeft = page.editor.mapToItem(page, a.x, a.y)
            const want = Qt.color(colour)
            let count = 0
            for (let y = Math.ceil(topLeft.y); y < topLeft.y + a.height; ++y)
                for (let x = Math.ceil(topLeft.x); x < topLeft.x + (b.x - a.x); ++x) {
                    const p = image.pixel(x, y)
                    const d = near === undefined ? 0.08 : near
                    if (Math.abs(p.r - want.r) < d && Math.abs(p.g - want.g) < d && Math.abs(p.b - want.b) < d)
                        ++count
                }
            return count
        }

        // The colours on screen: a key, a number, a literal, a comment, a
        // bullet, a quoted string, each in its Atom One Light colour; the
        // picture goes to $TARVIX_EDITOR_SHOT when set (the GUI test).
        function test_highlightedYaml() {
            const text = "mixed-port: 7890\nallow-lan: true # lan only\nproxies:\n  - name: \"HK 01\"\n" +
                         "    type: ss\nrules:\n  - DOMAIN-SUFFIX,example.com,Proxy\n  - MATCH,DIRECT\n"
            open({ title: "Profile", initialText: text, languages: ["yaml"], saveCallback: function () {} })
            waitForItemPolished(page.editor)
            wait(50)
            const image = grabImage(page)
            if (EditorTesting.shotPath().length > 0)
                image.save(EditorTesting.shotPath())
            const at = function (word) { return text.indexOf(word) }
            verify(inkOf(image, 0, 10, "#986801") > 10, "key")
            verify(inkOf(image, at("7890"), at("7890") + 4, "#986801") > 10, "number")
            verify(inkOf(image, at("true"), at("true") + 4, "#0184bb") > 10, "literal")
            verify(inkOf(image, at("# lan"), at("# lan") + 10, "#a0a1a7") > 10, "comment")
            verify(inkOf(image, at("\"HK"), at("\"HK") + 7, "#50a14f") > 10, "string")
            // The bullet's stroke is thin: nearer its colour than anything else.
            verify(inkOf(image, at("- name"), at("- name") + 1, "#4078f2", 0.25) > 0, "bullet")
            compare(inkOf(image, at("- name"), at("- name") + 1, "#50a14f", 0.25), 0)
        }

        function test_foldFromTheGutter() {
            open({ initialText: "a:\n  b: 1\n  c: 2\nd: 3\n", languages: ["yaml"] })
            const gutter = page.gutter
            const rows = gutter.visibleLines()
            compare(rows.length, 5)
            compare(rows[0].fold, "open")
            compare(rows[1].fold, "none")
            mouseClick(gutter, gutter.width - 10, rows[0].y + rows[0].height / 2)
            verify(page.controller.isFolded(0))
            tryVerify(function () { return gutter.visibleLines().length === 3 })
            compare(gutter.visibleLines()[1].line, 3)
            compare(gutter.visibleLines()[0].fold, "folded")
            // A search match in the folded lines shows them.
            page.findController.openSearch()
            page.findController.query = "c: 2"
            verify(!page.controller.isFolded(0))
        }
    }
}
