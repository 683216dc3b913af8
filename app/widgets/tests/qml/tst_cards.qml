import QtQuick
import QtTest
import Tarvix.Widgets

// Cards and the small controls on them: only a pressable card reacts to the
// pointer, an animated card fades and grows in over 300 ms of the manual
// clock, a chip and a check box report each press once.
TestCase {
    id: testCase
    name: "Cards"
    width: 400
    height: 400
    visible: true
    when: windowShown

    Component {
        id: card
        CommonCard {
            width: 200
            height: 120
            property int presses: 0
            onPressed: presses++
        }
    }
    Component {
        id: chip
        CommonChip {
            label: "chip"
            property int presses: 0
            onPressed: presses++
        }
    }
    Component {
        id: checkbox
        CircleCheckbox {
            property var calls: []
            onChanged: function (v) { calls.push(v) }
        }
    }

    function initTestCase() {
        FrameClock.useManualTime()
    }

    function test_pointer_data() {
        return [{ tag: "pressable", pressable: true, hovered: 1.2, presses: 1 },
                { tag: "not pressable", pressable: false, hovered: 1, presses: 0 }]
    }
    function test_pointer(data) {
        const c = createTemporaryObject(card, testCase, { pressable: data.pressable, type: "filled" })
        const still = c.colours.background
        mouseMove(c, 100, 60)
        compare(c.colours.borderWidth, data.hovered)
        compare(c.colours.background, still)
        mouseClick(c, 100, 60)
        compare(c.presses, data.presses)
    }

    function test_animatedEntry() {
        const c = createTemporaryObject(card, testCase, { animated: true })
        const scene = c.background.parent
        compare(scene.opacity, 0)
        compare(scene.scale, 0.7)
        FrameClock.advance(150)
        verify(scene.opacity === 1 && scene.scale > 0.7 && scene.scale < 1, scene.opacity + " " + scene.scale)
        FrameClock.advance(150)
        compare(scene.scale, 1)
        compare(FrameClock.holders(), 0)  // the clock runs no frames for a finished card
    }

    function test_chipAndCheckbox() {
        const action = createTemporaryObject(chip, testCase, { type: "action" })
        mouseClick(action)
        compare(action.presses, 1)
        const del = createTemporaryObject(chip, testCase, { type: "delete", y: 100 })
        mouseClick(del, 10, del.height / 2)  // the label: no delete
        compare(del.presses, 0)
        mouseClick(del, del.width - 12, del.height / 2)
        compare(del.presses, 1)
        const box = createTemporaryObject(checkbox, testCase, { value: true, y: 200 })
        mouseClick(box)
        compare(box.calls, [false])
        compare(box.value, true)  // the value stays the caller's
    }
}
