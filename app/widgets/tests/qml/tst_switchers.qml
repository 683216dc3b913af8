import QtQuick
import QtTest
import Tarvix.Widgets

// The three switchers on the manual clock: an equal child starts nothing,
// two replacements within 300 ms keep both outgoing children until each
// one's way out has ended, and the pop overshoots on its way in.
TestCase {
    id: testCase
    name: "Switchers"
    width: 400
    height: 200
    visible: true
    when: windowShown

    Component { id: label; Text { text: "label"; width: 80; height: 20 } }
    Component { id: other; Rectangle { width: 40; height: 40 } }
    Component { id: fadeThrough; FadeThroughBox {} }
    Component { id: pop; PopSwitcher {} }
    Component { id: end; EndSwitcher {} }

    function initTestCase() {
        FrameClock.useManualTime()
    }

    function init_data() {
        return [{ tag: "FadeThroughBox", switcher: fadeThrough, outFrom: [300, 300] },
                // Reversed controllers: each leaves from where its way in got to.
                { tag: "PopSwitcher", switcher: pop, outFrom: [300, 100] },
                { tag: "EndSwitcher", switcher: end, outFrom: [300, 100] }]
    }

    function leavingOf(s) {
        const out = []
        for (let i = 0; i < s.count; ++i) out.push(s.itemAt(i).model.leaving)
        return out
    }

    function test_equalChildStartsNothing(data) {
        const s = createTemporaryObject(data.switcher, testCase, { child: label, childKey: "a" })
        verify(s)
        compare(s.count, 1)
        compare(s.stack.running, false)  // the first child shows at once
        compare(s.itemAt(0).opacity, 1)
        s.childKey = "a"
        s.child = label
        compare(s.count, 1)
        compare(s.stack.running, false)
        s.childKey = "b"
        compare(s.count, 2)
        compare(s.stack.running, true)
        FrameClock.advance(300)
        FrameClock.advance(300)
        compare(s.count, 1)
        compare(s.stack.running, false)
    }

    function test_twoReplacementsWithin300ms(data) {
        const s = createTemporaryObject(data.switcher, testCase, { child: label, childKey: 1 })
        s.child = other  // at 0: the first child starts leaving
        FrameClock.advance(100)
        s.childKey = 2   // at 100: the second too
        compare(s.count, 3)
        compare(leavingOf(s), [true, true, false])
        // The second's way out ends first for the reversing switchers.
        const firstEnd = data.outFrom[0]
        const secondEnd = 100 + data.outFrom[1]
        FrameClock.advance(Math.min(firstEnd, secondEnd) - 100 - 1)
        compare(s.count, 3)
        FrameClock.advance(Math.max(firstEnd, secondEnd) - Math.min(firstEnd, secondEnd) + 1)
        compare(s.count, 1)
        compare(leavingOf(s), [false])
        FrameClock.advance(400)
        compare(s.stack.running, false)
        compare(s.itemAt(0).opacity, 1)
        compare(s.itemAt(0).scale, 1)
    }

    function test_popOvershoots_data() {
        return [{ tag: "PopSwitcher" }]
    }

    function test_popOvershoots() {
        const s = createTemporaryObject(pop, testCase, { child: label, childKey: 1 })
        s.childKey = 2
        let most = 0
        for (let t = 0; t < 300; t += 20) {
            FrameClock.advance(20)
            most = Math.max(most, s.itemAt(s.count - 1).scale)
        }
        verify(most > 1.05, "peak scale " + most)
        FrameClock.advance(20)
        compare(s.itemAt(s.count - 1).scale, 1)
        compare(s.itemAt(s.count - 1).rotation % 360, 0)
    }
}
