import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Widgets

// The window frame (pages below the 40-high strip, the title bar over it),
// the pre-release ribbon (none at all when off), the rule row and the
// toggle card with their callbacks.
TestCase {
    id: testCase
    name: "SmallViews"
    width: 400
    height: 400
    visible: true
    when: windowShown

    Component {
        id: frame
        WindowFrame {
            width: 400
            height: 300
            titleBar: Component { Rectangle { objectName: "bar"; color: "red" } }
            Rectangle { objectName: "page"; anchors.fill: parent; color: "blue" }
        }
    }
    Component {
        id: banner
        PreReleaseBanner {
            width: 200
            height: 100
            Rectangle { objectName: "child"; anchors.fill: parent }
        }
    }
    Component {
        id: ruleRow
        RuleSelectRow {
            width: 360
            property var opened: []
            property int toggles: 0
            onOpen: function (rule) { opened.push(rule) }
            onToggle: toggles++
        }
    }
    Component {
        id: toggleCard
        ToggleCard {
            width: 360
            property var calls: []
            onChanged: function (v) { calls.push(v) }
        }
    }

    function test_windowFrame() {
        const f = createTemporaryObject(frame, testCase)
        compare(f.titleBarHeight, 40)
        compare(f.content.y, 40)
        compare(f.content.height, 260)
        compare(f.titleBarItem.objectName, "bar")
        compare(f.titleBarItem.height, 40)
        compare(f.titleBarItem.width, 400)
        const page = findChild(f, "page")
        compare(page.mapToItem(f, 0, 0).y, 40)
        // The bar is drawn over the page's strip.
        verify(f.titleBarItem.parent.z > f.content.z)
    }

    function test_preRelease() {
        const on = createTemporaryObject(banner, testCase, { isPreRelease: true })
        verify(on.banner !== null)
        compare(findChild(on, "child").width, 200)
        const strip = findChild(on.banner, "preReleaseRibbonStrip")
        compare(strip.children[0].text, "PRE")
        compare(strip.height, 12)
        const off = createTemporaryObject(banner, testCase, { isPreRelease: false })
        compare(off.banner, null)
        verify(findChild(off, "preReleaseRibbonStrip") === null)
    }

    function test_ruleRow() {
        const rule = { value: "DOMAIN-SUFFIX,example.com,DIRECT" }
        const r = createTemporaryObject(ruleRow, testCase, { rule: rule, isSelected: true })
        compare(r.ruleText, "DOMAIN-SUFFIX,example.com,DIRECT")
        compare(r.card.isSelected, true)
        mouseClick(r.card, r.card.width / 2, r.card.height / 2)
        compare(r.opened.length, 1)
        compare(r.opened[0], rule)
        mouseClick(r.checkbox, r.checkbox.width / 2, r.checkbox.height / 2)
        compare(r.toggles, 1)
        compare(r.opened.length, 1)
    }

    function test_toggleCard() {
        const c = createTemporaryObject(toggleCard, testCase, { value: false, item: { label: "tun" } })
        compare(c.label, "tun")
        compare(c.card.radius, 18)
        compare(c.card.type, "filled")
        mouseClick(c.card, 30, c.card.height / 2)
        compare(c.calls, [true])
        mouseClick(c.toggle, c.toggle.width / 2, c.toggle.height / 2)
        compare(c.calls, [true, true])
        compare(c.toggle.checked, false)  // shows `value` until the owner changes it
        c.value = true
        compare(c.toggle.checked, true)
    }
}
