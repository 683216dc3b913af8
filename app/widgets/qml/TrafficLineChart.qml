import QtQuick
import QtQuick.Shapes
import Tarvix.Widgets

// A smooth line over `points` ({x, y} in any units) with a gradient area
// under it; the largest value touches the top, the smallest lies at 70 %
// of the height. A new list morphs from the last one for `duration` ms
// (zero: at once).
Item {
    id: root

    property var points: []
    property color colour: AppTheme.primary
    property int duration: 0
    readonly property alias model: line

    implicitWidth: parent ? parent.width : 0
    implicitHeight: parent ? parent.height : 0

    TrafficLineModel {
        id: line
        duration: root.duration
        points: root.points
        colour: root.colour
        width: root.width
        height: root.height
        controller.objectName: "lineController"
    }
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "TrafficLineChart"
        owned: [line.controller]
    }

    Shape {
        anchors.fill: parent
        visible: !line.empty
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: root.width / 2
                y1: 0
                x2: root.width / 2
                y2: root.height + 4
                spread: ShapeGradient.PadSpread
                GradientStop { position: 0; color: Qt.rgba(root.colour.r, root.colour.g, root.colour.b, 97 / 255) }
                GradientStop { position: 1; color: Qt.rgba(root.colour.r, root.colour.g, root.colour.b, 15 / 255) }
            }
            PathPolyline { path: line.areaPath }
        }
        ShapePath {
            fillColor: "transparent"
            strokeColor: root.colour
            strokeWidth: 2
            PathPolyline { path: line.linePath }
        }
    }
}
