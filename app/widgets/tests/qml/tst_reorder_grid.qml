import QtQuick
import QtTest
import Tarvix.Testing
import Tarvix.Widgets

// The reorder grid: creation reports the initial list once; a drop where
// the item started still commits a new list and reports it; a drop over
// another item moves it there; a removal commits the rest; outside a
// scroll view no edge scroller is made (inside one it is).
Item {
    id: window
    width: 400
    height: 600

    Component {
        id: card
        Rectangle { implicitHeight: 80; color: "#88aacc" }
    }
    Component {
        id: tall
        Rectangle { implicitHeight: 120; color: "#cc8844" }
    }
    function cards() {
        return [
            { name: "a", crossAxisCellCount: 1, content: card },
            { name: "b", crossAxisCellCount: 1, content: tall },
            { name: "c", crossAxisCellCount: 2, content: card },
            { name: "d", crossAxisCellCount: 1, content: card }
        ]
    }

    Component {
        id: gridOf
        ReorderGrid {
            width: 400
            height: 400
            crossAxisCount: 2
            mainAxisSpacing: 8
            crossAxisSpacing: 8
            property int reports: 0
            onChanged: reports++
        }
    }
    Component {
        id: scrolledOf
        Flickable {
            width: 400
            height: 300
            contentHeight: 900
            property alias grid: inner
            ReorderGrid { id: inner; width: 400; height: 400; items: window.cards() }
        }
    }

    TestCase {
        name: "ReorderGrid"
        when: windowShown

        function init() { AnimationClock.install() }
        function cleanup() { AnimationClock.uninstall() }

        function names(list) { return list.map(function (i) { return i.name }) }
        function makeGrid() {
            const grid = createTemporaryObject(gridOf, window, { items: cards() })
            grid.staggered.forceLayout()
            return grid
        }
        // Press on entry i, move by (dx, dy) in steps, release.
        function drag(grid, i, dx, dy) {
            const e = grid.entries.itemAt(i)
            const sx = e.width / 2
            const sy = e.height / 2
            mousePress(e, sx, sy)
            for (let k = 1; k <= 10; ++k)
                mouseMove(e, sx + dx * k / 10, sy + dy * k / 10)
            return e
        }

        function test_creationReportsOnce() {
            const grid = makeGrid()
            compare(grid.reports, 1)
            compare(names(grid.committedItems), ["a", "b", "c", "d"])
            compare(grid.model.dragIndex, -1)
            compare(grid.model.targetIndex, -1)
        }

        function test_dropWhereItStarted() {
            const grid = makeGrid()
            const before = grid.itemsNotifier
            const e = drag(grid, 0, 30, 10)
            compare(grid.model.dragIndex, 0)
            mouseMove(e, e.width / 2, e.height / 2)   // back where it started
            mouseRelease(e, e.width / 2, e.height / 2)
            verify(grid.isDropping)
            let done = false
            grid.pendingDrop.then(function () { done = true })
            verify(!done)
            AnimationClock.advance(grid.model.dropDuration + 32)
            verify(done)
            verify(!grid.isDropping)
            compare(grid.reports, 2)
            verify(grid.itemsNotifier !== before)
            compare(names(grid.committedItems), ["a", "b", "c", "d"])
            compare(grid.model.dragIndex, -1)
        }

        function test_dropOverAnother() {
            const grid = makeGrid()
            // "a" over "d" (third row, left): the hover settles after 300 ms.
            const d = grid.entries.itemAt(3)
            const a = grid.entries.itemAt(0)
            const e = drag(grid, 0, d.x - a.x, d.y - a.y)
            AnimationClock.advance(288)
            compare(grid.model.targetIndex, 0)
            AnimationClock.advance(32)
            compare(grid.model.targetIndex, 3)
            compare(grid.model.order, [1, 2, 3, 0])
            AnimationClock.advance(320)   // the others slid to their slots
            fuzzyCompare(grid.entries.itemAt(1).shiftX, grid.model.translation(1).x, 0.01)
            mouseRelease(e, e.width / 2 + d.x - a.x, e.height / 2 + d.y - a.y)
            AnimationClock.advance(grid.model.dropDuration + 32)
            compare(names(grid.committedItems), ["b", "c", "d", "a"])
            compare(grid.reports, 2)
        }

        function test_removeCommitsTheRest() {
            const grid = makeGrid()
            const b = grid.entries.itemAt(1)
            const close = findChild(b, "reorderGridRemove")
            mouseClick(close)
            AnimationClock.advance(320)   // its own dismissal
            AnimationClock.advance(320)   // the others slide in
            compare(names(grid.committedItems), ["a", "c", "d"])
            compare(grid.reports, 2)
        }

        function test_edgeScrollerOnlyInsideAScrollView() {
            const grid = makeGrid()
            compare(grid.scrollable, null)
            compare(grid.autoScroller, null)
            const e = drag(grid, 0, 0, 300)   // past the bottom: nothing to scroll
            compare(grid.autoScroller, null)
            mouseRelease(e, e.width / 2, e.height / 2 + 300)
            AnimationClock.advance(grid.model.dropDuration + 32)
            compare(grid.reports, 2)

            const view = createTemporaryObject(scrolledOf, window)
            verify(view.grid.scrollable === view)
            verify(view.grid.autoScroller !== null)
            compare(view.grid.autoScroller.velocityScalar, 40)
            // A card held past the view's bottom edge scrolls it down.
            view.grid.staggered.forceLayout()
            const held = drag(view.grid, 0, 0, 280)
            compare(view.contentY, 0)
            AnimationClock.advance(160)
            verify(view.contentY > 0)
            mouseRelease(held, held.width / 2, held.height / 2 + 280)
            AnimationClock.advance(view.grid.model.dropDuration + 32)
            verify(!view.grid.isDropping)
        }
    }
}
