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
        duration: 3000
        Component.onCompleted: repeat(false)
    }
    PainterController {
        id: morpher
        duration: 1000
        curve: "easeInOut"
        Component.onCompleted: repeat(true)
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
