// The status dialogs' store button: a diagonal gradient from the primary
// colour to the primary at 75 % with a soft shadow of it, a store icon and
// the label in white.
import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Tarvix.Widgets

AbstractButton {
    id: button
    property string label
    property var handler: null
    property color primary: WidgetPalette.primary

    implicitHeight: 48
    onClicked: if (typeof handler === "function") handler()

    background: Item {
        // The shadow: the primary, faint, a little below.
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: -4
            radius: 14
            color: Qt.rgba(button.primary.r, button.primary.g, button.primary.b, 0.25)
        }
        Shape {
            objectName: "storeFill"
            anchors.fill: parent
            opacity: button.pressed ? 0.85 : 1
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeWidth: -1
                fillGradient: LinearGradient {
                    x1: 0; y1: 0
                    x2: button.width; y2: button.height
                    GradientStop { position: 0; color: button.primary }
                    GradientStop { position: 1; color: Qt.rgba(button.primary.r, button.primary.g, button.primary.b, 0.75) }
                }
                // A rectangle with rounded corners (radius 14).
                startX: 14; startY: 0
                PathLine { x: button.width - 14; y: 0 }
                PathArc { x: button.width; y: 14; radiusX: 14; radiusY: 14 }
                PathLine { x: button.width; y: button.height - 14 }
                PathArc { x: button.width - 14; y: button.height; radiusX: 14; radiusY: 14 }
                PathLine { x: 14; y: button.height }
                PathArc { x: 0; y: button.height - 14; radiusX: 14; radiusY: 14 }
                PathLine { x: 0; y: 14 }
                PathArc { x: 14; y: 0; radiusX: 14; radiusY: 14 }
            }
        }
    }
    contentItem: Row {
        spacing: 8
        Item { width: (button.availableWidth - icon.width - text.width - 8) / 2; height: 1 }
        Label { id: icon; text: "\uD83D\uDED2"; color: "white"; font.pixelSize: 18; anchors.verticalCenter: parent.verticalCenter }
        Label {
            id: text
            objectName: "storeLabel"
            text: button.label
            color: "white"
            font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
