import QtQuick
import QtQuick.Shapes
import Tarvix.Widgets

// The loading star: a rounded star in `colour` that turns once every 3 s
// while its points go from 3 to 9 and back, 1 s each way.
Item {
    id: root

    property color colour: AppTheme.primary
    readonly property alias points: outline.points
    readonly property alias turn: turner
    readonly property alias morph: morpher

    implicitWidth: 48
    implicitHeight: 48

    PainterController {
        id: turner
        objectName: "turnController"
        duration: 3000
    }
    PainterController {
        id: morpher
        objectName: "morphController"
        duration: 1000
        curve: "easeInOut"
    }
    // Both start with the first show, not at creation.
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "MorphingStarIndicator"
        owned: [turner, morpher]
        onFirstShown: {
            turner.repeat(false)
            morpher.repeat(true)
        }
    }
    StarOutline {
        id: outline
        points: 3 + 6 * morpher.value
        width: root.width
        height: root.height
    }

    Shape {
        anchors.fill: parent
        rotation: 360 * turner.value
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: "transparent"
            fillColor: root.colour
            PathPolyline { path: outline.path }
        }
    }
}
