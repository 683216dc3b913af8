import QtQuick
import QtQuick.Shapes
import Tarvix.Widgets

// A ring of coloured segments sized by their values, clockwise from the
// top with a round cap at each end. A new `segments` list (of {value,
// colour}) animates for `duration` ms on a logarithmic scale.
Item {
    id: root

    property var segments: []
    property int duration: 300
    readonly property alias model: ring

    implicitWidth: parent ? parent.width : 0
    implicitHeight: parent ? parent.height : 0

    TrafficRingModel {
        id: ring
        duration: root.duration
        segments: root.segments
        width: root.width
        height: root.height
        textScale: AppTheme.textScale
        controller.objectName: "ringController"
    }
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "TrafficRingChart"
        owned: [ring.controller]
    }

    Repeater {
        // By count: a repaint moves the arcs without making new ones.
        model: ring.arcs.length
        delegate: Shape {
            id: arc
            required property int index
            readonly property var arcData: ring.arcs[index]
                || ({ startAngle: 0, sweepAngle: 0, colour: "transparent", start: Qt.point(0, 0), end: Qt.point(0, 0) })
            anchors.fill: parent
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                fillColor: "transparent"
                strokeColor: arc.arcData.colour
                strokeWidth: ring.strokeWidth
                capStyle: ShapePath.RoundCap
                PathAngleArc {
                    centerX: ring.centreX
                    centerY: ring.centreY
                    radiusX: ring.arcRadius
                    radiusY: ring.arcRadius
                    startAngle: arc.arcData.startAngle
                    sweepAngle: arc.arcData.sweepAngle
                }
            }
            // The caps once more: the stroker leaves out the far cap of an
            // arc too short to have a direction, and a segment of value 0
            // must still show as a dot.
            Repeater {
                model: [arc.arcData.start, arc.arcData.end]
                Rectangle {
                    required property point modelData
                    x: modelData.x - width / 2
                    y: modelData.y - height / 2
                    width: ring.strokeWidth
                    height: width
                    radius: width / 2
                    antialiasing: true
                    color: arc.arcData.colour
                }
            }
        }
    }
}
