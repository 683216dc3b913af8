import QtQuick
import QtTest
import Tarvix.Widgets
import Tarvix.Settings

// The Network and Application pages (rows, a switch tapped, the stack
// chosen, the bypass list), the global added rules page (empty state, the
// dialog's rule, selection and its buttons, back) and two scripts pages
// with their own selections.
Item {
    id: root
    width: 480
    height: 720

    Component { id: networkComponent; NetworkSettingsPage { width: 480; height: 720 } }
    Component { id: applicationComponent; ApplicationSettingsPage { width: 480; height: 720 } }
    Component { id: rulesComponent; GlobalRulesPage { width: 480; height: 720 } }
    Component { id: scriptsComponent; ScriptsPage { width: 480; height: 720 } }
    Component { id: routedRules; GlobalRulesPage {} }
    Component { id: routedScripts; ScriptsPage {} }

    // The pages as the app shows them: pushed on a navigator.
    Navigator {
        id: navigator
        anchors.fill: parent
        initialItem: Item {}
        Component.onCompleted: Routes.navigatorKey = navigator
    }

    TestCase {
        name: "NetPages"
        when: windowShown

        function findNamed(item, name) {
            if (!item) return null
            if (item.objectName === name) return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const found = findNamed(kids[i], name)
                if (found) return found
            }
            if (item.contentItem && item.contentItem !== item) return findNamed(item.contentItem, name)
            return null
        }
        function valueOf(model, field) { return model.data(model.index(model.rowOf(field), 0), 261) }

        function test_network_rows() {
            const page = createTemporaryObject(networkComponent, root)
            waitForRendering(page)
            compare(page.list.count, 4)
            const proxy = valueOf(page.model, "systemProxy")
            const row = findNamed(page, "networkRow_systemProxy")
            verify(row !== null)
            mouseClick(row)
            compare(valueOf(page.model, "systemProxy"), !proxy)
            mouseClick(row)
            compare(valueOf(page.model, "systemProxy"), proxy)
            // The stack's dialog answers through the model; undefined is a
            // dismissed dialog.
            verify(page.model.write(3, "system"))
            compare(valueOf(page.model, "stack"), "system")
            verify(!page.model.write(3, undefined))
            compare(valueOf(page.model, "stack"), "system")
            verify(page.model.write(1, []))
            compare(valueOf(page.model, "bypassDomain"), [])
            verify(page.model.write(1, ["localhost", "*.lan"]))
            compare(valueOf(page.model, "bypassDomain"), ["localhost", "*.lan"])
            verify(page.model.write(3, "mixed"))
        }

        function test_application_rows() {
            const page = createTemporaryObject(applicationComponent, root)
            waitForRendering(page)
            compare(page.list.count, 7)
            const row = findNamed(page, "applicationRow_autoRun")
            verify(row !== null)
            compare(valueOf(page.model, "autoRun"), false)
            mouseClick(row)
            compare(valueOf(page.model, "autoRun"), true)
            mouseClick(row)
            compare(valueOf(page.model, "autoRun"), false)
        }

        function test_global_rules_page() {
            const page = createTemporaryObject(rulesComponent, root)
            waitForRendering(page)
            const logic = page.controller
            tryVerify(function () { return findNamed(page, "globalRulesEmpty").visible })
            verify(findNamed(page, "addRuleButton") !== null)
            verify(logic.saveRule({ id: "101", value: "DOMAIN,a.example,DIRECT" }))
            verify(logic.saveRule({ id: "102", value: "DOMAIN,b.example,REJECT" }))
            tryCompare(logic.rules, "count", 2)
            verify(!findNamed(page, "globalRulesEmpty").visible)
            logic.toggleSelected("101")
            compare(logic.selectedCount, 1)
            verify(findNamed(page, "selectAllButton") !== null)
            verify(findNamed(page, "deleteSelectedButton").visible)
            mouseClick(findNamed(page, "selectAllButton"))
            compare(logic.selectedCount, 2)
            mouseClick(findNamed(page, "selectAllButton"))
            compare(logic.selectedCount, 0)
            verify(findNamed(page, "addRuleButton") !== null)
            // Back clears a selection and keeps the page.
            logic.toggleSelected("102")
            page.requestBack()
            compare(logic.selectedCount, 0)
            logic.toggleSelected("101")
            logic.toggleSelected("102")
            logic.deleteSelected()
            tryCompare(logic.rules, "count", 0)
        }

        function test_two_scripts_pages_keep_their_selection() {
            const one = createTemporaryObject(scriptsComponent, root)
            const two = createTemporaryObject(scriptsComponent, root)
            verify(one.controller.selectionKey !== two.controller.selectionKey)
            verify(findNamed(one, "addScriptButton") !== null)
            one.controller.tap("5")
            compare(one.controller.selectedId, "5")
            compare(two.controller.selectedId, "")
            verify(findNamed(one, "editScriptButton") !== null)
            verify(findNamed(two, "addScriptButton") !== null)
            one.requestBack()
            compare(one.controller.selectedId, "")
        }

        // Leaving a pushed page: the rules page's back arrow and Escape on
        // either page clear a selection first and keep the page; the next
        // back closes it. The scripts page's app bar has no arrow, so
        // Escape is its way back.
        function test_back_on_a_pushed_page() {
            Routes.isMobileView = false
            const rules = Routes.openPage(routedRules, root)
            tryVerify(function () { return rules.content && rules.content.isCurrentRoute })
            const page = rules.content
            wait(500) // the push transition's end: the arrow in place
            page.controller.toggleSelected("7")
            compare(page.controller.selectedCount, 1)
            const arrow = findNamed(page, "backButton")
            verify(arrow !== null && arrow.visible)
            mouseClick(arrow)
            compare(page.controller.selectedCount, 0)
            verify(!rules.done)
            keyClick(Qt.Key_Escape)
            tryVerify(function () { return rules.done })

            const scripts = Routes.openPage(routedScripts, root)
            tryVerify(function () { return scripts.content && scripts.content.isCurrentRoute })
            const list = scripts.content
            list.controller.tap("9")
            compare(list.controller.selectedId, "9")
            keyClick(Qt.Key_Escape)
            compare(list.controller.selectedId, "")
            verify(!scripts.done)
            keyClick(Qt.Key_Escape)
            tryVerify(function () { return scripts.done })
        }
    }
}
