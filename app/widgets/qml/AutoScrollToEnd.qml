// Keeps a list at its end while auto-scroll is on: switching it on
// scrolls there, and so does each new item list that differs from the
// last one (an identical list does not move it). A scroll by the user
// (not by this) is reported through userScroll, so the page can switch
// auto-scroll off.
import QtQuick
import Tarvix.Widgets

Item {
    id: box
    property Flickable controller
    property var items: []
    property bool autoScroll: false
    default property alias child: slot.data
    readonly property alias isAutoScrolling: box.marked
    property bool marked: false

    signal userScroll()

    readonly property LifeCycle lifeCycle: LifeCycle { view: "AutoScrollToEnd" }

    property bool wasOn: false
    property var previous: []

    function copy(list) {
        const out = []
        for (let i = 0; list && i < list.length; ++i)
            out.push(list[i])
        return out
    }

    function rebuilt() {
        const step = AutoScrollSteps.step(wasOn, autoScroll, previous, copy(items))
        wasOn = autoScroll
        previous = copy(items)
        if (step === "scrollMarked") {
            marked = true
            Qt.callLater(scrollToEnd)
        } else if (step === "scroll") {
            Qt.callLater(scrollToEnd)
        }
    }
    onItemsChanged: rebuilt()
    onAutoScrollChanged: rebuilt()
    Component.onCompleted: { wasOn = autoScroll; previous = copy(items) }

    // After the frame: to the end over 200 ms (ease-out), when not there.
    function scrollToEnd() {
        const f = controller
        const end = f ? Math.max(0, f.contentHeight - f.height + f.originY) : 0
        if (!f || !box.visible || f.contentY >= end) {
            marked = false
            return
        }
        toEnd.to = end
        toEnd.restart()
    }

    NumberAnimation {
        id: toEnd
        target: box.controller
        property: "contentY"
        duration: 200
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        onFinished: box.marked = false
    }

    Connections {
        target: box.controller
        function onMovementStarted() { if (!box.marked) box.userScroll() }
    }

    Item {
        id: slot
        anchors.fill: parent
    }
}
