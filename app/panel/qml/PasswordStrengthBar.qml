// Five bars under a password field: the first `score` lit.
import QtQuick

Row {
    id: bar
    property int score: 0
    spacing: 4
    height: 4
    Repeater {
        model: 5
        Rectangle {
            required property int index
            objectName: "strengthBar" + index
            width: (bar.width - 4 * bar.spacing) / 5
            height: 4
            radius: 2
            color: index < bar.score ? "#22c55e" : Qt.rgba(0.5, 0.5, 0.5, 0.3)
        }
    }
}
