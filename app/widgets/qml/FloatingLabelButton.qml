// The extended floating button whose label folds away (to nothing, at
// 40 %) while the nearest FloatingLabelScope says so; outside a scope it
// stays extended. Width with a slight overshoot, opacity linearly, 200 ms.
import QtQuick
import QtQuick.Controls.Material

RoundButton {
    id: button
    objectName: "floatingLabelButton"
    property string label
    property url iconSource
    readonly property bool isExtended: {
        for (let a = parent; a; a = a.parent)
            if (a.isFloatingLabelScope === true)
                return a.isExtended
        return true
    }

    padding: 16
    radius: 16
    highlighted: true
    Material.elevation: 6

    contentItem: Row {
        spacing: 0
        Image {
            source: button.iconSource
            visible: button.iconSource.toString().length > 0
            width: 24
            height: 24
            sourceSize: Qt.size(24, 24)
            anchors.verticalCenter: parent.verticalCenter
        }
        Item {
            id: fold
            clip: true
            height: text.implicitHeight
            width: button.isExtended ? text.implicitWidth + 8 : 0
            opacity: button.isExtended ? 1 : 0.4
            Behavior on width {
                NumberAnimation { duration: 200; easing.type: Easing.BezierSpline
                                  easing.bezierCurve: [0.175, 0.885, 0.32, 1.275, 1, 1] }
            }
            Behavior on opacity { NumberAnimation { duration: 200 } }
            Label {
                id: text
                x: 8
                objectName: "floatingLabel"
                text: button.label
                color: button.Material.foreground
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
