import QtQuick
import QtQuick.Shapes
import Tarvix.Widgets

// An expand-more arrow that turns half a turn when `isExpanded` becomes
// true and back when it becomes false.
Item {
    id: root

    property bool isExpanded: false
    property color colour: WidgetPalette.onSurfaceVariant
    property int duration: 200
    property real size: 24
    readonly property alias controller: turner

    implicitWidth: size
    implicitHeight: size

    PainterController {
        id: turner
        objectName: "turnController"
        duration: root.duration
    }
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "TurningIcon"
        owned: [turner]
    }
    onIsExpandedChanged: isExpanded ? turner.forward() : turner.reverse()
    Component.onCompleted: if (isExpanded) turner.forward(1)

    Shape {
        anchors.fill: parent
        rotation: 180 * turner.value
        layer.enabled: true
        layer.samples: 4
        // The Material expand-more chevron on its 24 grid.
        ShapePath {
            fillColor: "transparent"
            strokeColor: root.colour
            strokeWidth: root.width / 12
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathPolyline {
                path: [Qt.point(root.width * 7 / 24, root.height * 10 / 24),
                       Qt.point(root.width / 2, root.height * 15 / 24),
                       Qt.point(root.width * 17 / 24, root.height * 10 / 24)]
            }
        }
    }
}
