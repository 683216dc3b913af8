// The edit-mode form of the staggered grid: every item wiggles, carries a
// remove button and is dragged (press and move, no long press) to another
// place. While one is dragged the others slide in 300 ms to the slots a
// drop at the hovered item would give them (ReorderGridModel predicts
// them from the boxes captured at the drag's start, without a layout pass);
// on release the item flies on a spring to its slot, the new order is
// committed and `changed()` tells the owner. Items are
// `{ crossAxisCellCount, content }` (content a Component; a `gridItem`
// property of its root gets the item). The owner may
// replace what is shown through `itemsNotifier`; `committedItems` is the
// last list it published (wait for `pendingDrop.then(...)` first).
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

Item {
    id: grid
    objectName: "reorderGrid"

    property var items: []
    property real mainAxisSpacing: 0
    property real crossAxisSpacing: 0
    property int crossAxisCount: 2
    signal changed()

    property var itemsNotifier: []
    property var committedItems: []
    property bool isDropping: false
    // The enclosing scroll view and its edge scroller (velocity 40), none
    // outside one.
    readonly property Flickable scrollable: findScrollable(parent)
    property QtObject autoScroller: null
    property rect dragRect: Qt.rect(0, 0, 0, 0)
    readonly property alias model: gridState
    readonly property alias staggered: staggered
    readonly property alias entries: entries
    readonly property alias feedback: feedback
    // The drop's run, 0 .. model.dropDuration, and its two ends (from the
    // grid's top-left corner).
    property real dropTime: 0
    property point dropFrom: Qt.point(0, 0)
    property point dropTo: Qt.point(0, 0)
    readonly property point dropPosition: {
        const t = gridState.dropProgress(dropTime)
        return Qt.point(dropFrom.x + (dropTo.x - dropFrom.x) * t, dropFrom.y + (dropTo.y - dropFrom.y) * t)
    }
    // 0 .. 1 over a relayout (every entry's translation follows it).
    property real reorderProgress: 0
    property real wiggleAngle: 0
    // Done when no drop runs: then(function () {...}).
    readonly property var pendingDrop: ({
        then: function (done) {
            if (grid.isDropping) pendingDropPart.waiters.push(done)
            else done()
        }
    })
    property var afterRelayout: null

    implicitHeight: staggered.implicitHeight
    clip: true

    // The listener is added at initialisation, before the first list.
    property bool listening: false
    onItemsNotifierChanged: {
        if (!listening)
            return
        committedItems = itemsNotifier
        gridState.reset(itemsNotifier.length)
        grid.changed()
    }

    ReorderGridModel {
        id: gridState
        objectName: "dragNotifiers"
        mainAxisSpacing: grid.mainAxisSpacing
        crossAxisSpacing: grid.crossAxisSpacing
    }

    function findScrollable(item) {
        for (let p = item; p; p = p.parent)
            if (p instanceof Flickable)
                return p
        return null
    }
    onScrollableChanged: bindScroller()
    function bindScroller() {
        if (autoScroller) {
            autoScroller.destroy()
            autoScroller = null
        }
        if (scrollable && !lifeCycle.isReleased)
            autoScroller = edgeScroller.createObject(grid, { scrollable: scrollable })
    }

    // A content item with a `gridItem` property learns which item it shows.
    function hand(content, gridItem) {
        if (content && "gridItem" in content)
            content.gridItem = gridItem
    }

    // Translation entry i is at now.
    function shiftOf(i) {
        const e = entries.itemAt(i)
        return e ? Qt.point(e.shiftX, e.shiftY) : Qt.point(0, 0)
    }

    function captureLayout() {
        const sizes = []
        const tops = []
        const origin = staggered.mapToItem(null, 0, 0)
        for (let i = 0; i < entries.count; ++i) {
            const e = entries.itemAt(i)
            sizes.push(Qt.size(e.width, e.height))
            tops.push(Qt.point(origin.x + e.x, origin.y + e.y))
        }
        gridState.captureLayout(sizes, tops, origin, Qt.size(staggered.width, staggered.height))
    }

    function startDrag(i) {
        gridState.resetDrag()
        reorderProgress = 0
        captureLayout()
        gridState.startDrag(i)
        const o = gridState.targetOffset
        dragRect = Qt.rect(o.x + gridState.gridOrigin.x, o.y + gridState.gridOrigin.y, gridState.dragSize.width,
                           gridState.dragSize.height)
    }

    // Every entry from where it is to its predicted slot, over 300 ms; then
    // `then`, once the slide has ended.
    function relayout(then) {
        for (let i = 0; i < entries.count; ++i) {
            const e = entries.itemAt(i)
            e.shiftFrom = shiftOf(i)
            e.shiftTo = gridState.translation(i)
        }
        // A hover's relayout keeps the step a removal waits for.
        if (then)
            afterRelayout = then
        reorderProgress = 0
        reorderRun.restart()
    }

    function updateTarget(hovered) {
        if (gridState.updateTarget(hovered))
            relayout()
    }

    // dropAt: the feedback's top-left corner in the window at release.
    function commitDrop(dropAt) {
        hover.stop()
        const order = gridState.droppedOrder()
        const list = order.map(function (i) { return grid.itemsNotifier[i] })
        committedItems = list
        if (gridState.targetIndex === -1)
            return
        dropFrom = Qt.point(dropAt.x - gridState.gridOrigin.x, dropAt.y - gridState.gridOrigin.y)
        dropTo = gridState.targetOffset
        dropTime = 0
        pendingDropPart.list = list
        isDropping = true
        dropRun.restart()
    }
    function finishDrop() {
        isDropping = false
        reorderProgress = 0
        const list = pendingDropPart.list
        pendingDropPart.list = null
        itemsNotifier = list
        gridState.resetDrag()
        const waiting = pendingDropPart.waiters
        pendingDropPart.waiters = []
        for (let i = 0; i < waiting.length; ++i)
            waiting[i]()
    }

    function removeItem(i) {
        captureLayout()
        gridState.removeItem(i)
        relayout(function () {
            grid.itemsNotifier = grid.itemsNotifier.filter(function (_, k) { return k !== i })
            gridState.resetDrag()
        })
    }

    NumberAnimation {
        id: reorderRun
        objectName: "reorderController"
        target: grid
        property: "reorderProgress"
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.3, 0.0, 0.8, 0.15, 1, 1]
        onFinished: {
            const then = grid.afterRelayout
            grid.afterRelayout = null
            if (then) then()
        }
    }
    NumberAnimation {
        id: dropRun
        objectName: "dropController"
        target: grid
        property: "dropTime"
        from: 0
        to: gridState.dropDuration
        duration: gridState.dropDuration
        onFinished: grid.finishDrop()
    }
    SequentialAnimation {
        id: wiggle
        objectName: "wiggleController"
        running: true
        loops: Animation.Infinite
        NumberAnimation {
            target: grid; property: "wiggleAngle"; from: -0.012; to: 0.012; duration: 120
            easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
        }
        NumberAnimation {
            target: grid; property: "wiggleAngle"; from: 0.012; to: -0.012; duration: 120
            easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
        }
    }
    // The hover settles after 300 ms without another (on the animation
    // clock, as the slides it starts).
    SequentialAnimation {
        id: hover
        objectName: "handleWill"
        property int hovered: -1
        PauseAnimation { duration: 300 }
        ScriptAction { script: grid.updateTarget(hover.hovered) }
    }
    function hoverOver(i) {
        hover.hovered = i
        hover.restart()
    }

    StaggeredGrid {
        id: staggered
        width: grid.width
        crossAxisCount: grid.crossAxisCount
        mainAxisSpacing: grid.mainAxisSpacing
        crossAxisSpacing: grid.crossAxisSpacing
        enabled: !grid.isDropping

        Repeater {
            id: entries
            model: grid.itemsNotifier
            delegate: Item {
                id: entry
                required property var modelData
                required property int index
                readonly property bool dragged: gridState.dragIndex === index
                property point shiftFrom: Qt.point(0, 0)
                property point shiftTo: Qt.point(0, 0)
                readonly property real shiftX: shiftFrom.x + (shiftTo.x - shiftFrom.x) * grid.reorderProgress
                readonly property real shiftY: shiftFrom.y + (shiftTo.y - shiftFrom.y) * grid.reorderProgress
                readonly property real wiggleFactor: 0.7 + Math.random() * 0.3
                StaggeredGrid.crossAxisCellCount: modelData.crossAxisCellCount || 1
                height: dragged ? gridState.dragSize.height : content.implicitHeight
                z: dragged ? 1 : 0
                transform: Translate { x: entry.shiftX; y: entry.shiftY }

                MouseArea {
                    id: press
                    objectName: "reorderDragSource"
                    anchors.fill: parent
                    drag.target: feedback
                    drag.axis: Drag.XAndYAxis
                    onPressed: function (mouse) {
                        feedback.source = entry
                        feedback.x = entry.x + entry.shiftX
                        feedback.y = entry.y + entry.shiftY
                        feedback.Drag.hotSpot = Qt.point(mouse.x, mouse.y)
                        feedback.lastY = feedback.y
                    }
                    drag.onActiveChanged: if (drag.active) grid.startDrag(entry.index)
                    onReleased: if (entry.dragged && !grid.isDropping) grid.commitDrop(feedback.mapToItem(null, 0, 0))
                }
                // The placeholder: raised, moving to the predicted slot.
                CommonCard {
                    objectName: "reorderPlaceholder"
                    visible: entry.dragged && !grid.isDropping
                    anchors.fill: parent
                    Material.elevation: 6
                    Loader {
                        width: entry.width
                        sourceComponent: entry.dragged ? entry.modelData.content : null
                        enabled: false
                        onLoaded: grid.hand(item, entry.modelData)
                    }
                }
                ReorderGridItem {
                    id: card
                    visible: !entry.dragged
                    anchors.fill: parent
                    childKey: entry.modelData
                    rotation: entry.dragged || grid.isDropping ? 0 : grid.wiggleAngle * entry.wiggleFactor * 180 / Math.PI
                    showRemove: !grid.isDropping
                    onRemove: grid.removeItem(entry.index)
                    Loader {
                        id: content
                        width: entry.width
                        sourceComponent: entry.modelData.content
                        enabled: false
                        onLoaded: grid.hand(item, entry.modelData)
                    }
                }
                DropArea {
                    anchors.fill: parent
                    keys: ["reorderGrid"]
                    onEntered: grid.hoverOver(entry.index)
                }
            }
        }
    }

    // What follows the pointer.
    Item {
        id: feedback
        objectName: "reorderFeedback"
        property Item source: null
        property real lastY: 0
        visible: gridState.dragIndex >= 0 && !grid.isDropping
        width: gridState.dragSize.width
        height: gridState.dragSize.height
        opacity: 0.6
        z: 2
        Drag.active: visible
        Drag.keys: ["reorderGrid"]
        onYChanged: {
            // Only the vertical part moves the edge scroller's rectangle.
            grid.dragRect.y += y - lastY
            lastY = y
            if (grid.autoScroller) grid.autoScroller.check()
        }
        CommonCard {
            anchors.fill: parent
            Loader {
                width: parent.width
                sourceComponent: feedback.visible && feedback.source ? feedback.source.modelData.content : null
                enabled: false
                onLoaded: grid.hand(item, feedback.source.modelData)
            }
        }
    }

    // The flying copy of the dropped item.
    Loader {
        objectName: "reorderDropOverlay"
        active: grid.isDropping && gridState.dragIndex !== -1
        x: grid.dropPosition.x
        y: grid.dropPosition.y
        width: gridState.dragSize.width
        height: gridState.dragSize.height
        z: 3
        enabled: false
        sourceComponent: active ? grid.itemsNotifier[gridState.dragIndex].content : null
        onLoaded: grid.hand(item, grid.itemsNotifier[gridState.dragIndex])
    }

    Component {
        id: edgeScroller
        // Scrolls while the dragged rectangle reaches past the scroll view's
        // edge: by the overreach every 1000 / velocity ms, in frames of 16
        // (on the animation clock, as the slides).
        SequentialAnimation {
            id: scroller
            property Flickable scrollable
            readonly property real velocityScalar: 40
            readonly property int frame: 16
            loops: Animation.Infinite
            function overreach() {
                if (!scrollable) return 0
                const top = scrollable.mapToItem(null, 0, 0).y
                const r = grid.dragRect
                if (r.y < top) return r.y - top
                if (r.y + r.height > top + scrollable.height) return r.y + r.height - top - scrollable.height
                return 0
            }
            function check() {
                const on = gridState.dragIndex >= 0 && overreach() !== 0
                if (on !== running) running = on
            }
            function step() {
                const d = overreach() * frame * velocityScalar / 1000
                const max = Math.max(0, scrollable.contentHeight - scrollable.height)
                scrollable.contentY = Math.max(0, Math.min(max, scrollable.contentY + d))
                if (overreach() === 0 || gridState.dragIndex < 0) stop()
            }
            PauseAnimation { duration: scroller.frame }
            ScriptAction { script: scroller.step() }
        }
    }

    Component.onCompleted: {
        listening = true
        itemsNotifier = items.slice()
        bindScroller()
    }

    // The running drop: the list it commits and who waits for it.
    // Forgotten when the grid goes: no hover settles, no waiter is called.
    QtObject {
        id: pendingDropPart
        objectName: "pendingDrop"
        property var list: null
        property var waiters: []
        function release() {
            hover.stop()
            waiters = []
            list = null
        }
    }

    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "ReorderGrid"
        owned: [pendingDropPart, reorderRun, dropRun, wiggle, gridState]
    }
}
