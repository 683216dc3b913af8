import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel

// The node list's controls and the panel dialogs' buttons: their texts,
// busy looks and handlers (none given: inert); the host owns every state.
Item {
    id: root
    width: 480
    height: 640

    Component { id: modeType; ModeSwitch { width: 360 } }
    Component { id: syncType; NodeSyncButton {} }
    Component { id: latencyType; LatencyTestButton {} }
    Component { id: placeholderType; NoNodesPlaceholder {} }
    Component { id: refreshType; SubscriptionRefreshButton {} }
    Component { id: closeType; SubscriptionCloseButton {} }
    Component { id: updateType; UpdateAvailableDialog { width: 360 } }

    TestCase {
        name: "HomeControls"
        when: windowShown

        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const got = find(kids[i], name)
                if (got)
                    return got
            }
            if (item.contentItem && item.contentItem !== item)
                return find(item.contentItem, name)
            if (item.background)
                return find(item.background, name)
            return null
        }

        function test_mode_switch() {
            const asked = []
            const m = createTemporaryObject(modeType, root, { changeHandler: function (v) { asked.push(v) } })
            compare(find(m, "modeTitle").text, "Global Mode")
            compare(find(m, "modeSubtitle").text, "Route by rules (recommended)")
            const toggle = find(m, "modeToggle")
            verify(!toggle.checked)
            compare(toggle.scale, 0.85)
            // Tapping the card does nothing; the switch asks the host.
            mouseClick(find(m, "modeTitle"))
            compare(asked.length, 0)
            mouseClick(toggle)
            compare(asked, [true])
            // The host has not changed the mode: the switch still shows off.
            verify(!toggle.checked)
            m.isGlobal = true
            verify(toggle.checked)
            compare(find(m, "modeSubtitle").text, "All traffic through global proxy")
            mouseClick(toggle)
            compare(asked, [true, false])
            // No handler: toggling changes nothing and throws nothing.
            m.changeHandler = null
            mouseClick(toggle)
            verify(toggle.checked)
        }

        function test_sync_and_latency_buttons() {
            let syncs = 0, tests = 0
            const s = createTemporaryObject(syncType, root, { handler: function () { ++syncs } })
            compare(s.width, 44)
            mouseClick(s)
            compare(syncs, 1)
            s.busy = true
            verify(!s.enabled)
            verify(find(s, "buttonSpinner").visible)
            verify(!find(s, "buttonIcon").visible)
            mouseClick(s)
            compare(syncs, 1)
            s.busy = false
            verify(s.enabled)

            const l = createTemporaryObject(latencyType, root)
            verify(!l.enabled)  // no handler: disabled
            l.handler = function () { ++tests }
            verify(l.enabled)
            l.busy = true
            verify(l.enabled)   // the host ignores taps while busy
            verify(find(l, "buttonSpinner").visible)
            mouseClick(l)
            compare(tests, 1)
        }

        function test_placeholder_texts() {
            const p = createTemporaryObject(placeholderType, root)
            compare(find(p, "noNodesTitle").text, "No nodes available")
            compare(find(p, "noNodesText").text, "Please log in and sync your subscription first")
        }

        function test_subscription_buttons() {
            let refreshes = 0, closes = 0
            const r = createTemporaryObject(refreshType, root, { handler: function () { ++refreshes } })
            compare(find(r, "refreshLabel").text, "Refresh")
            mouseClick(r)
            compare(refreshes, 1)
            r.busy = true
            r.handler = null
            compare(find(r, "refreshLabel").text, "Syncing…")
            verify(r.turning)
            verify(!r.enabled)
            compare(find(r, "refreshLabel").parent.opacity, 0.5)
            r.busy = false
            tryCompare(find(r, "refreshIcon"), "rotation", 0)
            const c = createTemporaryObject(closeType, root, { handler: function () { ++closes } })
            compare(find(c, "closeLabel").text, "Close")
            mouseClick(c)
            compare(closes, 1)
        }

        function test_update_dialog() {
            const opened = []
            let closes = 0
            const d = createTemporaryObject(updateType, root, {
                closeHandler: function () { ++closes },
                openExternal: function (u) { opened.push(u); return true } })
            compare(find(d, "updateTitle").text, "New Version Available")
            compare(find(d, "updateMessage").text,
                    "A new version is ready. Update now for the latest features and fixes.")
            d.message = "2.0 is out"
            compare(find(d, "updateMessage").text, "2.0 is out")
            mouseClick(find(d, "updateLater"))
            compare(closes, 1)
            compare(opened.length, 0)
            const links = [["", 0], ["not a link", 0], ["javascript:alert(1)", 0], ["file:///etc/passwd", 0],
                           ["tg://resolve?domain=x", 0], ["https://", 0], ["https://example.com/get", 1]]
            for (let i = 0; i < links.length; ++i) {
                opened.length = 0
                d.link = links[i][0]
                mouseClick(find(d, "updateNow"))
                compare(closes, 2 + i)
                compare(opened.length, links[i][1], links[i][0])
            }
            compare(opened[0], "https://example.com/get")
        }
    }
}
