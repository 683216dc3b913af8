import QtQuick
import QtTest
import Tarvix.Widgets

// The grid item over its placement: children get their span's width and
// the lowest place; a span change, a child's new height or a width change
// lays out again; equal settings lay nothing out.
TestCase {
    name: "StaggeredGrid"

    Component {
        id: gridOf
        StaggeredGrid {
            width: 800
            crossAxisCount: 8
            property alias cards: cards
            Repeater {
                id: cards
                model: [4, 4, 8, 4]
                Rectangle {
                    StaggeredGrid.crossAxisCellCount: modelData
                    height: [50, 70, 30, 10][index]
                }
            }
        }
    }

    function place(grid) {
        grid.forceLayout()
        const out = []
        for (let i = 0; i < grid.cards.count; ++i) {
            const c = grid.cards.itemAt(i)
            out.push([c.x, c.y, c.width])
        }
        return out
    }

    function test_spansAndRows() {
        const grid = createTemporaryObject(gridOf, this)
        compare(place(grid), [[0, 0, 400], [400, 0, 400], [0, 70, 800], [0, 100, 400]])
        compare(grid.implicitHeight, 110)
        verify(!grid.overflow)
        verify(!grid.clip, "a layout that fits paints its children as they are")
    }

    function test_changesLayOutAgain() {
        const grid = createTemporaryObject(gridOf, this)
        place(grid)
        grid.cards.itemAt(0).height = 90   // now below the second card's 70
        compare(place(grid)[2], [0, 90, 800])
        grid.cards.itemAt(3).StaggeredGrid.crossAxisCellCount = 2
        compare(place(grid)[3][2], 200)
        grid.width = 400
        compare(place(grid)[0], [0, 0, 200])
        grid.height = 20
        grid.forceLayout()
        verify(grid.overflow)
        verify(grid.clip, "an overflowing layout is painted inside the grid")
        grid.height = 400
        grid.forceLayout()
        verify(!grid.clip)
    }

    function test_equalSettingsLayOutNothing() {
        const grid = createTemporaryObject(gridOf, this)
        place(grid)
        verify(!grid.layoutPending)
        grid.crossAxisCount = 8
        grid.mainAxisSpacing = 0
        verify(!grid.layoutPending)
        grid.mainAxisSpacing = 4
        verify(grid.layoutPending)
        compare(place(grid)[2], [0, 74, 800])
    }

    Component {
        id: emptyGrid
        StaggeredGrid { width: 100; mainAxisSpacing: 6 }
    }

    function test_noChildren() {
        const grid = createTemporaryObject(emptyGrid, this)
        grid.forceLayout()
        compare(grid.implicitHeight, 0)
    }
}
