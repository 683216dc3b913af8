// One page per navigation item, side by side; `offset` is the page shown
// (fractional while animating). Pages stay alive while not visible.
import QtQuick
import Tarvix.Shell

Item {
    id: view
    objectName: "homePageView"
    required property HomeNavigation navigation
    property real offset: 0
    property string animatingLabel: ""
    clip: true

    function currentPage() {
        if (offBar.item)
            return offBar.item
        const i = Math.round(offset)
        const loader = row.children.length > i ? repeater.itemAt(i) : null
        return loader ? loader.item : null
    }

    function toPage(index, jump) {
        if (index < 0 || index >= repeater.count) return
        if (!navigation.animateToPage || jump) {
            slide.stop()
            offset = index
            return
        }
        slide.stop()
        animatingLabel = navigation.currentLabel
        slide.from = offset
        slide.to = index
        slide.start()
    }

    // The view to the current label's page without animation, unless the
    // label is not among the items (the view stays where it is) or the
    // page is shown already; a view stopped between two pages jumps.
    function syncPage() {
        const at = navigation.currentNavigationIndex()
        if (at < 0 || Math.abs(offset - at) <= 0.001) return
        toPage(at, true)
    }

    Component.onCompleted: offset = Math.max(0, navigation.indexOf(navigation.currentLabel))

    NumberAnimation {
        id: slide
        target: view
        property: "offset"
        duration: 300
        easing.type: Easing.Bezier
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        onFinished: {
            // A later switch owns the view: only the same label snaps.
            if (view.navigation.currentLabel !== view.animatingLabel) return
            const at = view.navigation.indexOf(view.animatingLabel)
            if (at >= 0 && Math.round(view.offset) !== at) view.offset = at
        }
    }

    Connections {
        target: view.navigation
        function onPageRequested(index, jump) { view.toPage(index, jump) }
        // A changed item list keeps the current page, by a jump after
        // the list is laid out.
        function onItemsChanged() { Qt.callLater(view.syncPage) }
    }

    // A page the bar does not list (the profiles page a link switches
    // to), above the bar's pages while its label is the current one.
    Loader {
        id: offBar
        objectName: "offBarPage"
        z: 1
        width: view.width
        height: view.height
        active: view.navigation.offBarSource !== ""
        visible: active
        source: view.navigation.offBarSource
        onLoaded: if (item.hasOwnProperty("label")) item.label = view.navigation.currentLabel
    }

    Row {
        id: row
        visible: !offBar.active
        x: -view.offset * view.width
        Repeater {
            id: repeater
            model: view.navigation.items
            delegate: Loader {
                required property var modelData
                width: view.width
                height: view.height
                // The page of the item's builder, or the placeholder.
                source: modelData.source
                onLoaded: if (item.hasOwnProperty("label")) item.label = modelData.label
            }
        }
    }
}
