// The frame of a page on a navigator: the page over a diagonal wash of the
// primary colour (dark: 25/12/25 % over a deep blue-black, light: 45/8/35 %
// over white). The navigator fades and scales it in and out.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

Item {
    id: frame
    property var route
    readonly property alias slot: slot
    readonly property bool dark: Material.theme === Material.Dark
    readonly property color base: dark ? Qt.rgba(11 / 255, 17 / 255, 29 / 255, 1) : "white"
    // One accessible node per route, named by its page's title; the page's
    // own nodes stay below it.
    Accessible.role: Accessible.Pane
    Accessible.name: route && route.content && route.content.title !== undefined ? route.content.title : ""

    function wash(alphaDark, alphaLight) {
        const p = Material.primary
        return Qt.tint(base, Qt.rgba(p.r, p.g, p.b, dark ? alphaDark : alphaLight))
    }

    // The desktop's modal page only fades; it draws no wash of its own.
    Rectangle {
        anchors.fill: parent
        visible: !frame.route || frame.route.kind === "page"
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0.0; color: frame.wash(0.25, 0.45) }
            GradientStop { position: 0.5; color: frame.wash(0.12, 0.08) }
            GradientStop { position: 1.0; color: frame.wash(0.25, 0.35) }
        }
        // The diagonal: a vertical gradient turned about the centre.
        rotation: -45
        scale: Math.SQRT2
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
