import QtQuick
import Tarvix.Widgets

// A page opened from a list row in mobile view: it grows out of the row's
// rectangle (`from`, window coordinates) to the whole page while fading in,
// 300 ms, clipped to its growing box.
Item {
    id: container

    property var page
    property rect from: Qt.rect(0, 0, 0, 0)
    readonly property alias entry: entry
    readonly property Item pageItem: loader.item

    // The box grows from the row's rectangle to the full page.
    readonly property real t: entry.value
    readonly property point origin: parent ? parent.mapFromItem(null, from.x, from.y) : Qt.point(from.x, from.y)

    Item {
        id: box
        clip: true
        x: container.origin.x * (1 - container.t)
        y: container.origin.y * (1 - container.t)
        width: container.from.width + (container.width - container.from.width) * container.t
        height: container.from.height + (container.height - container.from.height) * container.t
        opacity: Math.min(1, container.entry.progress / 0.3)

        Loader {
            id: loader
            width: container.width
            height: container.height
            sourceComponent: typeof container.page === "function" ? container.page() : container.page
        }
    }

    ClockAnimation {
        id: entry
        curve: "fastOutSlowIn"
    }
    Component.onCompleted: entry.start()
}
