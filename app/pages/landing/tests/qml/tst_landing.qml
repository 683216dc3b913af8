import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Pages.Landing
import Tarvix.Panel
import Tarvix.Widgets
import Tarvix.Testing.Landing

// The landing-proxy page and its views offscreen: the handlers' cases as
// one table (what is active, whether the profile is applied again and
// what the toast says), the editor's checks, the exit item's border and
// mark, the empty state, the advanced configuration entry, and a failed
// save.
Item {
    id: root
    width: 480
    height: 800

    Navigator { id: nav; anchors.fill: parent }
    Component { id: pageShape; LandingProxyPage { anchors.fill: parent } }
    Component { id: advancedShape; PanelAdvancedConfigPage { anchors.fill: parent } }
    Component { id: itemShape; LandingProxyItem { width: 400 } }
    SignalSpy { id: toasts; signalName: "toastShown" }

    readonly property var a: ({ id: "a", name: "Exit A", type: "socks5", server: "10.0.0.1", port: 1080, username: "", password: "" })
    readonly property var b: ({ id: "b", name: "", type: "http", server: "exit.example", port: 3128, username: "", password: "" })
    readonly property var c: ({ id: "c", name: "Broken", type: "socks5", server: "10.0.0.3", port: 0, username: "", password: "" })
    function stored(enabled, activeId, list) { return JSON.stringify({ enabled: enabled, activeId: activeId, list: list }) }

    TestCase {
        name: "Landing"
        when: windowShown

        function init() {
            Routes.navigatorKey = null
            toasts.clear()
        }
        function cleanup() {
            while (nav.pop(undefined)) {}
            tryCompare(nav, "depth", 0)
        }
        function open(storedText, started) {
            LandingTesting.reset(storedText)
            LandingTesting.setStarted(started)
            const page = createTemporaryObject(pageShape, root)
            toasts.target = page
            tryCompare(page.pageState, "loaded", true)
            return page
        }
        function lastToast() { return toasts.count ? toasts.signalArguments[toasts.count - 1][0] : "" }

        function test_handlers_data() {
            const s = root
            return [
                { tag: "first entry while off becomes active, nothing applied",
                  stored: "", started: true, act: function (p) { p.pageState.addEntry(s.a) },
                  enabled: false, active: "a", applies: 0, toast: "" },
                { tag: "an entry added beside an active one leaves it",
                  stored: s.stored(true, "a", [s.a]), started: true, act: function (p) { p.pageState.addEntry(s.b) },
                  enabled: true, active: "a", applies: 0, toast: "" },
                { tag: "deleting the active one of two, running",
                  stored: s.stored(true, "a", [s.a, s.b]), started: true, act: function (p) { p.pageState.deleteEntry("a") },
                  enabled: true, active: "b", applies: 1, toast: "Landing proxy switched, applying" },
                { tag: "deleting the last usable one switches off, running",
                  stored: s.stored(true, "a", [s.a, s.c]), started: true, act: function (p) { p.pageState.deleteEntry("a") },
                  enabled: false, active: "", applies: 1, toast: "Landing proxy disabled" },
                { tag: "switching on with every port 0",
                  stored: s.stored(false, null, [s.c]), started: true, act: function (p) { p.pageState.setEnabled(true) },
                  enabled: false, active: "", applies: 0, toast: "Please add a usable landing proxy first" },
                { tag: "switching on past an unusable active one",
                  stored: s.stored(false, "c", [s.c, s.a]), started: true, act: function (p) { p.pageState.setEnabled(true) },
                  enabled: true, active: "a", applies: 1, toast: "Landing proxy switched, applying" },
                { tag: "switching off keeps the active one",
                  stored: s.stored(true, "a", [s.a]), started: true, act: function (p) { p.pageState.setEnabled(false) },
                  enabled: false, active: "a", applies: 1, toast: "Landing proxy disabled" },
                { tag: "selecting an unusable one while on, running",
                  stored: s.stored(true, "a", [s.a, s.c]), started: true, act: function (p) { p.pageState.selectEntry("c") },
                  enabled: true, active: "c", applies: 1, toast: "Landing proxy disabled" },
                { tag: "proxy stopped: nothing applied, no toast",
                  stored: s.stored(true, "a", [s.a, s.b]), started: false, act: function (p) { p.pageState.selectEntry("b") },
                  enabled: true, active: "b", applies: 0, toast: "" },
                { tag: "editing the active one while on, running",
                  stored: s.stored(true, "a", [s.a]), started: true,
                  act: function (p) { const e = Object.assign({}, s.a); e.name = "Renamed"; p.pageState.editEntry(e) },
                  enabled: true, active: "a", applies: 1, toast: "Landing proxy switched, applying" },
                { tag: "stored on without a usable entry is switched off at opening",
                  stored: s.stored(true, "c", [s.c]), started: true, act: function (p) {},
                  enabled: false, active: "", applies: 0, toast: "" },
            ]
        }
        function test_handlers(data) {
            const page = open(data.stored, data.started)
            data.act(page)
            tryCompare(LandingTesting, "applies", data.applies)
            compare(page.pageState.enabled, data.enabled)
            compare(page.pageState.activeId, data.active)
            compare(lastToast(), data.toast)
            // What was saved is what the page shows.
            const saved = JSON.parse(LandingTesting.stored())
            compare(saved.enabled, data.enabled)
            compare(saved.activeId === null ? "" : saved.activeId, data.active)
            compare(findChild(page, "landingSwitch").checked, data.enabled)
        }

        function test_edit_keeps_the_id_and_the_other_fields() {
            const page = open(root.stored(false, "a", [root.a]), false)
            const fields = page.pageState.editorFields("a")
            compare(fields.port, "1080")
            fields.name = " New name "
            page.pageState.editEntry(page.pageState.checkEditor(fields))
            const saved = JSON.parse(LandingTesting.stored())
            compare(saved.list.length, 1)
            compare(saved.list[0].id, "a")
            compare(saved.list[0].name, "New name")
        }

        function test_editor_checks_data() {
            return [
                { tag: "port 0", server: "h", port: "0", toast: "Please enter a valid port (1-65535)" },
                { tag: "port 65536", server: "h", port: "65536", toast: "Please enter a valid port (1-65535)" },
                { tag: "no port", server: "h", port: "", toast: "Please enter a valid port (1-65535)" },
                { tag: "too long", server: "h", port: "99999999999999999999", toast: "Please enter a valid port (1-65535)" },
                { tag: "blank server", server: "   ", port: "1080", toast: "Please enter the server address" },
                { tag: "port 1", server: "h", port: "1", toast: "" },
                { tag: "port 65535", server: "h ", port: "65535", toast: "" },
            ]
        }
        function test_editor_checks(data) {
            const page = open("", false)
            const entry = page.pageState.checkEditor({ id: "", name: "", type: "http", server: data.server, port: data.port,
                                                      username: " u ", password: " p " })
            compare(lastToast(), data.toast)
            if (data.toast === "") {
                compare(entry.server, "h")
                compare(entry.port, Number(data.port))
                compare(entry.username, " u ")
                compare(entry.password, " p ")
                compare(entry.type, "http")
                verify(entry.id.length > 0)
            } else {
                compare(entry.id, undefined)
            }
        }

        function test_editor_sheet_adds_an_entry() {
            Routes.navigatorKey = nav
            PanelToast.lifetime = 100000
            const page = open("", false)
            verify(findChild(page, "landingEmptyState").visible)
            const route = page.addEntry()
            tryVerify(function () { return route.content !== null })
            const editor = route.content
            compare(findChild(editor, "editorTitle").text, "Add landing proxy")
            compare(editor.passwordField.echoMode, TextInput.Password)
            mouseClick(findChild(editor, "editorEye"))
            compare(editor.passwordField.echoMode, TextInput.Normal)
            mouseClick(findChild(editor, "typeOption_http"))
            compare(editor.type, "http")
            editor.serverField.text = "exit.example "
            editor.portField.forceActiveFocus()
            keyClick(Qt.Key_3); keyClick(Qt.Key_A); keyClick(Qt.Key_1); keyClick(Qt.Key_2); keyClick(Qt.Key_8)
            compare(editor.portField.text, "3128")
            editor.save()
            tryVerify(function () { return route.done })
            compare(page.list.count, 1)
            verify(!findChild(page, "landingEmptyState").visible)
            const item = findChild(page, "landingItem0")
            compare(findChild(item, "itemTitle").text, "exit.example:3128")
            compare(findChild(item, "itemType").text, "HTTP")
            PanelToast.lifetime = 2800
        }

        function test_item_border_and_mark() {
            const plain = createTemporaryObject(itemShape, root, { title: "A", typeLabel: "SOCKS5", address: "a:1" })
            compare(plain.background.border.width, 1.5)
            verify(!findChild(plain, "radioFill").visible)
            const off = createTemporaryObject(itemShape, root, { title: "A", selected: true, featureOn: false })
            compare(off.background.border.width, 1.5)
            verify(findChild(off, "radioFill").visible)
            compare(String(findChild(off, "radioMark").border.color), String(WidgetPalette.onSurfaceVariant))
            const on = createTemporaryObject(itemShape, root, { title: "A", selected: true, featureOn: true })
            compare(on.background.border.width, 2)
            compare(String(on.background.border.color), String(WidgetPalette.primary))
            compare(String(findChild(on, "radioMark").border.color), String(WidgetPalette.primary))
            let edited = 0, deleted = 0, tapped = 0
            on.onEdit = function () { ++edited }
            on.onDelete = function () { ++deleted }
            on.onTap = function () { ++tapped }
            mouseClick(on)
            compare(tapped, 1)
            on.menu.open()
            tryVerify(function () { return on.menu.opened })
            mouseClick(findChild(on.menu.contentItem, "itemDelete") || on.menu.itemAt(1))
            compare(deleted, 1)
        }

        function test_advanced_configuration_opens_the_landing_page() {
            Routes.navigatorKey = nav
            LandingTesting.reset("")
            const page = createTemporaryObject(advancedShape, root)
            const entry = findChild(page, "landingEntry")
            compare(findChild(entry, "entryTitle").text, "Landing Proxy")
            compare(findChild(entry, "entrySubtitle").text, "Proxy chain · custom socks/http exit")
            const route = page.openLanding()
            tryVerify(function () { return route.content !== null })
            compare(findChild(route.content, "landingHeaderTitle").text, "Landing Proxy")
        }

        function test_a_failed_save_says_so() {
            const page = open(root.stored(true, "a", [root.a, root.b]), false)
            LandingTesting.failWrites(true)
            page.pageState.selectEntry("b")
            compare(lastToast(), "The landing proxy settings could not be saved")
            compare(page.pageState.activeId, "b")
        }
    }
}
