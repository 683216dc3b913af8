// The frame of a page on a navigator: the page over the app's diagonal
// wash of the primary colour (AppGradient). The navigator fades and scales
// it in and out.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

Item {
    id: frame
    property var route
    readonly property alias slot: slot
    readonly property bool dark: Material.theme === Material.Dark
    // One accessible node per route, named by its page's title; the page's
    // own nodes stay below it.
    Accessible.role: Accessible.Pane
    Accessible.name: route && route.content && route.content.title !== undefined ? route.content.title : ""

    // The desktop's modal page only fades; it draws no wash of its own.
    AppGradient {
        anchors.fill: parent
        visible: !frame.route || frame.route.kind === "page"
        seed: Material.primary
        dark: frame.dark
    }

    Item {
        id: slot
        anchors.fill: parent
        // The page fills the route.
        onChildrenChanged: {
            for (let i = 0; i < children.length; ++i)
                children[i].anchors.fill = slot
        }
    }
}
