import QtQuick
import QtTest
import Tarvix.Widgets

// The charts and painters on the manual frame clock: their state at
// creation, a new list animating in virtual time (or landing at once with
// a zero duration), the theme's colour, and the loading star and turning
// icon's controllers; a released view holds the clock no more.
TestCase {
    id: testCase
    name: "Charts"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Component { id: ringComponent; TrafficRingChart { width: 200; height: 120 } }
    Component { id: lineComponent; TrafficLineChart { width: 300; height: 100 } }
    Component { id: starComponent; MorphingStarIndicator {} }
    Component { id: iconComponent; TurningIcon {} }

    property color themePrimary
    function initTestCase() {
        FrameClock.useManualTime()
        themePrimary = AppTheme.primary
    }
    function cleanup() {
        AppTheme.primary = themePrimary
    }

    function values(list) {
        return list.map(v => Math.round(v * 1000) / 1000)
    }

    function test_ringAtCreation() {
        const segments = [{ value: 99, colour: "#2979ff" }, { value: 9, colour: "#22c55e" }]
        const ring = createTemporaryObject(ringComponent, testCase, { segments: segments })
        // createObject copies the list it is given: the view's own is the one.
        verify(ring.model.previousSegments === ring.segments)
        compare(ring.model.controller.running, false)
        compare(values(ring.model.shownValues), [100, 10])
        compare(ring.model.arcs.length, 2)
        compare(ring.model.arcs[0].colour, Qt.color("#2979ff"))
        fuzzyCompare(ring.model.strokeWidth, 10, 1e-9)
        fuzzyCompare(ring.model.arcRadius, 55, 1e-9)
    }

    function test_ringNewListAnimates() {
        const first = [{ value: 10, colour: "red" }, { value: 9, colour: "blue" }]
        const ring = createTemporaryObject(ringComponent, testCase, { segments: first })
        // The same list again starts nothing, equal content in a new list does.
        const held = ring.segments
        ring.segments = held
        compare(ring.model.controller.running, false)
        ring.segments = first
        compare(ring.model.controller.running, true)
        FrameClock.advance(300)
        const next = [{ value: 1000, colour: "red" }, { value: 9, colour: "blue" }]
        ring.segments = next
        verify(ring.model.previousSegments === first)
        compare(ring.model.controller.running, true)
        compare(values(ring.model.shownValues), [11, 10])
        FrameClock.advance(150)
        compare(values(ring.model.shownValues), [101, 10])  // geometric half way from 10 to 1000
        FrameClock.advance(150)
        compare(values(ring.model.shownValues), [1001, 10])
        compare(ring.model.controller.running, false)
        // Another length: the raw values at once.
        ring.segments = [{ value: 5, colour: "red" }]
        compare(values(ring.model.shownValues), [5])
    }

    function test_ringDrawsNothingWithoutTotal() {
        const ring = createTemporaryObject(ringComponent, testCase, { segments: [] })
        compare(ring.model.arcs.length, 0)
        ring.segments = [{ value: 0, colour: "red" }]
        compare(ring.model.arcs.length, 0)
    }

    function test_lineAtCreation() {
        const points = [{ x: 0, y: 10 }, { x: 1, y: 30 }, { x: 2, y: 20 }]
        const line = createTemporaryObject(lineComponent, testCase, { points: points })
        verify(line.model.lastPoints === line.points)
        compare(line.model.controller.running, false)
        compare(line.model.drawnPoints, [Qt.point(0, 0), Qt.point(0.5, 1), Qt.point(1, 0.5)])
        compare(line.model.empty, false)
        const none = createTemporaryObject(lineComponent, testCase, { points: [] })
        compare(none.model.empty, true)
    }

    function test_lineMorphsOverItsDuration() {
        const line = createTemporaryObject(lineComponent, testCase,
                                           { duration: 200, points: [{ x: 0, y: 0 }, { x: 1, y: 1 }] })
        line.points = [{ x: 0, y: 1 }, { x: 1, y: 0 }, { x: 2, y: 0.5 }]
        FrameClock.advance(100)
        const half = line.model.drawnPoints
        compare(half.length, 3)
        fuzzyCompare(half[0].y, 0.5, 1e-9)
        fuzzyCompare(half[1].x, 0.75, 1e-9)  // from 1 to 0.5
        compare(half[2], Qt.point(1, 0.5))   // a surplus point shows at once
        FrameClock.advance(100)
        compare(line.model.drawnPoints, [Qt.point(0, 1), Qt.point(0.5, 0), Qt.point(1, 0.5)])
        compare(line.model.controller.running, false)
    }

    function test_lineWithZeroDurationLandsAtOnce() {
        const line = createTemporaryObject(lineComponent, testCase, { points: [{ x: 0, y: 0 }, { x: 1, y: 1 }] })
        line.points = [{ x: 0, y: 5 }, { x: 1, y: 5 }]
        compare(line.model.drawnPoints, [Qt.point(0, 0), Qt.point(1, 0)])
        // Flat at 70 % of the height.
        for (const p of line.model.linePath) fuzzyCompare(p.y, 70, 1e-9)
    }

    function test_themeColours() {
        const line = createTemporaryObject(lineComponent, testCase, { points: [{ x: 0, y: 0 }, { x: 1, y: 1 }] })
        const star = createTemporaryObject(starComponent, testCase)
        compare(line.colour, AppTheme.primary)
        AppTheme.primary = "#64c832"
        compare(line.colour, Qt.color("#64c832"))
        compare(line.model.colour, Qt.color("#64c832"))
        compare(star.colour, Qt.color("#64c832"))
        // The line and its area in the new colour, drawn on screen.
        waitForRendering(line)
        const shot = grabImage(line)
        const c = shot.pixel(150, 99)  // inside the area
        verify(c.g > c.r && c.g > c.b, "area colour " + c)
    }

    function test_starTurnsAndMorphs() {
        const star = createTemporaryObject(starComponent, testCase)
        compare(star.points, 3)
        FrameClock.advance(500)
        fuzzyCompare(star.points, 6, 1e-6)  // half way along the ease-in-out curve
        FrameClock.advance(1000)
        fuzzyCompare(star.points, 6, 1e-6)  // on the way back
        fuzzyCompare(star.turn.value, 0.5, 1e-9)
        FrameClock.advance(500)
        fuzzyCompare(star.points, 3, 1e-6)
    }

    function test_turningIcon() {
        const icon = createTemporaryObject(iconComponent, testCase)
        compare(icon.controller.value, 0)
        icon.isExpanded = true
        FrameClock.advance(100)
        fuzzyCompare(icon.controller.value, 0.5, 1e-9)
        icon.isExpanded = false  // back from half way
        FrameClock.advance(100)
        compare(icon.controller.value, 0)
        const open = createTemporaryObject(iconComponent, testCase, { isExpanded: true })
        compare(open.controller.value, 1)
    }

    function test_releasedViewsLetTheClockRest() {
        const before = FrameClock.holders()
        const star = createTemporaryObject(starComponent, testCase)
        const ring = createTemporaryObject(ringComponent, testCase, { segments: [{ value: 1, colour: "red" }] })
        ring.segments = [{ value: 1000, colour: "red" }]
        compare(FrameClock.holders(), before + 3)
        star.destroy()
        ring.destroy()
        tryVerify(() => FrameClock.holders() === before, 1000)
    }
}
