// By hand, under a display: the frame time while the proxies page's grid of
// 25,000 cards scrolls, against a bare GridView of the same ProxyCard
// delegates over a plain count, alternating in one run:
//   xvfb-run -s "-screen 0 1280x1024x24" build/app/tarvix_quick_tests \
//     -area pages_proxies -input bench/e2e/proxies_scroll -maxwarnings 0
// Two rounds; each scrolls 600 frames, 37 pixels a frame; prints each round's
// median, 95th percentile and worst frame interval in ms.
import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Widgets
import Tarvix.Pages.Proxies

TestCase {
    id: root
    name: "ProxiesScrollBench"
    width: 720
    height: 720
    when: windowShown
    visible: true

    property int cards: Number(Qt.application.arguments.indexOf("-cards") >= 0 ? Qt.application.arguments[Qt.application.arguments.indexOf("-cards") + 1] : 25000)
    readonly property int frames: 600

    Component { id: page; ProxiesPage { width: 720; height: 720 } }
    Component {
        id: bare
        GridView {
            width: 720
            height: 640
            cellWidth: width / 3
            cellHeight: 96
            model: root.cards
            delegate: Item {
                required property int index
                width: GridView.view.cellWidth
                height: GridView.view.cellHeight
                ProxyCard {
                    x: 4
                    width: parent.width - 8
                    height: 88
                    groupName: "Select"
                    name: "node-" + parent.index
                    proxyType: "Shadowsocks"
                    desc: "Shadowsocks"
                    cardType: "expand"
                    badgeKind: "button"
                    badgeText: ""
                    badgeColour: ""
                    selected: parent.index === 0
                    fixed: false
                }
            }
        }
    }

    // Scrolls the view a frame at a time; the intervals between frames, in
    // ms, as the animation driver ticks them.
    property var view: null
    property var times: []
    FrameAnimation {
        id: ticks
        running: root.view !== null
        onTriggered: {
            if (root.times.length > 0 || frameTime > 0) root.times.push(frameTime * 1000)
            const v = root.view
            v.contentY = Math.min(v.contentY + 37, v.contentHeight - v.height)
        }
    }
    function scroll(v) {
        times = []
        view = v
        tryVerify(function () { return root.times.length >= root.frames }, 120000)
        view = null
        const t = times.slice(1).sort(function (a, b) { return a - b })
        return { median: t[Math.floor(t.length / 2)], p95: t[Math.floor(t.length * 0.95)], worst: t[t.length - 1] }
    }
    function report(label, r) {
        console.log(label + ": median " + r.median.toFixed(2) + " ms, p95 " + r.p95.toFixed(2) + " ms, worst "
                    + r.worst.toFixed(2) + " ms")
    }

    function test_scroll() {
        Fixture.setUp(cards, false)
        for (let round = 0; round < 2; ++round) {
            const p = createTemporaryObject(page, root)
            Fixture.advance(0)
            const grid = findChild(p, "proxiesGrid")
            tryVerify(function () { Fixture.advance(0); return grid.count === root.cards }, 60000)
            wait(200)
            report("round " + round + " proxies page (" + root.cards + " cards)", scroll(grid))
            p.destroy()
            const b = createTemporaryObject(bare, root)
            tryVerify(function () { return b.count === root.cards })
            wait(200)
            report("round " + round + " bare GridView", scroll(b))
            b.destroy()
        }
    }
}
