// One log entry: the payload coloured by level, the level as a chip that
// hands its name to levelPressed, and the time.
import QtQuick
import QtQuick.Layouts
import Tarvix.Widgets

Item {
    id: item

    required property string level
    required property string payload
    required property string dateTime
    signal levelPressed(string level)

    implicitHeight: column.implicitHeight + 16

    function levelColor() {
        switch (level) {
        case "error": return WidgetPalette.error
        case "warning": return "#b26a00"
        case "debug": return WidgetPalette.onSurfaceVariant
        default: return WidgetPalette.onSurface
        }
    }

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8; leftMargin: 16; rightMargin: 16 }
        spacing: 6
        Text {
            objectName: "logPayload"
            Layout.fillWidth: true
            text: item.payload
            wrapMode: Text.Wrap
            color: item.levelColor()
            font: AppTheme.bodyMedium
        }
        RowLayout {
            Layout.fillWidth: true
            CommonChip {
                objectName: "levelChip"
                label: item.level
                onPressed: item.levelPressed(item.level)
            }
            Item { Layout.fillWidth: true }
            Text {
                text: item.dateTime
                color: WidgetPalette.onSurfaceVariant
                font: AppTheme.bodySmall
            }
        }
    }
}
