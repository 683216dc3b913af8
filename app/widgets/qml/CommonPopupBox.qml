import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// A target with a popup beside it. The target (targetBuilder) gets the
// box in its `popupBox` property and calls popupBox.open(offset); the popup's right edge then
// sits 48 right of the box's top-left corner plus the offset, its top 8
// above it, kept 16 clear of the window's right and bottom edges. An open
// popup follows the box after every frame.
Item {
    id: box

    property Component targetBuilder
    property Component popup
    property bool isOpen: false
    property point anchorPosition: Qt.point(0, 0)
    property point openOffset: Qt.point(0, 0)
    readonly property alias target: targetLoader.item
    readonly property alias route: route
    // A fresh identifier a route, for the barrier.
    property string barrierLabel

    readonly property LifeCycle lifeCycle: LifeCycle { view: "CommonPopupBox" }

    implicitWidth: targetLoader.implicitWidth
    implicitHeight: targetLoader.implicitHeight

    function open(offset) {
        openOffset = offset || Qt.point(0, 0)
        updateAnchor()
        isOpen = true
        barrierLabel = Math.random().toString(16).slice(2)
        route.open()
    }
    // Closes the popup (the content calls it to pop its own route).
    function close() {
        route.close()
    }
    function updateAnchor() {
        if (width <= 0 && height <= 0)
            return
        const p = box.mapToItem(null, 0, 0)
        anchorPosition = Qt.point(p.x + openOffset.x, p.y + openOffset.y)
    }

    Loader {
        id: targetLoader
        anchors.fill: parent
        sourceComponent: box.targetBuilder
        onLoaded: if (item.popupBox !== undefined) item.popupBox = box
    }

    // The after-frame step that keeps an open popup at its target.
    Connections {
        target: box.Window.window
        enabled: box.isOpen
        function onAfterAnimating() { box.updateAnchor() }
    }

    CommonPopupRoute {
        id: route
        box: box
        onClosed: box.isOpen = false
    }
}
