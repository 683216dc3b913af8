import QtQuick
import QtTest
import Tarvix.Pages.Nodes

TestCase {
    id: test
    name: "NodeList"
    when: windowShown
    // Shown, so the rows' visible bindings can be read.
    visible: true
    width: 420
    height: 700

    Component { id: pageType; NodeListPage { width: 420; height: 700 } }
    Component { id: itemType; NodeListItem { width: 400; name: "n"; type: "Shadowsocks" } }

    function init() { fixture.clear() }

    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) {
            const f = find(kids[i], name)
            if (f) return f
        }
        if (item.contentItem && item.contentItem !== item) return find(item.contentItem, name)
        return null
    }
    function findAll(item, name, out) {
        out = out || []
        if (!item) return out
        if (item.objectName === name) out.push(item)
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) findAll(kids[i], name, out)
        return out
    }

    function test_emptyViewWithoutNodes() {
        fixture.setGroups([{ name: "GLOBAL", members: ["DIRECT"] }])
        let closes = 0
        const page = createTemporaryObject(pageType, test, { closeHandler: function () { ++closes } })
        verify(!page.controller.hasNodes)
        compare(find(page, "nodeList").visible, false)
        compare(find(page, "nodeLatencyButton").enabled, false)
    }

    function test_tapsCloseOnceAndBadgesShowTheDelay() {
        fixture.setGroups([{ name: "GLOBAL", members: ["a", "b", "c"] }, { name: "Proxy", members: ["a", "b", "c"] }])
        let closes = 0
        const page = createTemporaryObject(pageType, test, { closeHandler: function () { ++closes } })
        compare(page.controller.nodes.count, 3)
        fixture.connectCore()
        fixture.advance(0)
        // The automatic test's answer reaches the badges.
        tryVerify(function () {
            const badges = findAll(page, "latencyText")
            return badges.length === 3 && badges[0].text.indexOf("ms") > 0
        })
        page.controller.select("b")
        page.controller.select("c")
        compare(fixture.sent, ["Proxy=b", "Proxy=c"])
        fixture.advance(399)
        compare(closes, 0)
        fixture.advance(1)
        compare(closes, 1)
        fixture.advance(1000)
        compare(closes, 1)
        // Global mode: the switch moves the choice and the mode.
        find(page, "nodeModeSwitch").changeHandler(true)
        compare(fixture.mode(), "global")
        compare(fixture.sent[fixture.sent.length - 1], "GLOBAL=c")
        verify(page.controller.isGlobal)
    }

    // The avatar: the exit country's flag picture, the code where there is
    // no picture for it, the type's initial before any lookup.
    function test_avatarShowsTheFlagPicture_data() {
        return [
            { tag: "flag", country: "DE", picture: true, text: "" },
            { tag: "no picture", country: "QQ", picture: false, text: "QQ" },
            { tag: "not looked up", country: "", picture: false, text: "S" }
        ]
    }
    function test_avatarShowsTheFlagPicture(data) {
        const row = createTemporaryObject(itemType, test, { exitCountry: data.country })
        const avatar = find(row, "nodeAvatar")
        const label = find(row, "nodeFlagText")
        const picture = avatar.children[0]
        if (data.picture) {
            tryCompare(picture, "status", Image.Ready)
            verify(picture.visible)
            verify(!label.visible)
        } else {
            verify(!picture.visible)
            verify(label.visible)
            compare(label.text, data.text)
        }
    }
}
