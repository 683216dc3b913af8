import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets

// An outlined text field of the edit dialogs: label above, hint inside,
// suffix at its end, the message under it; `lines` from 1 to maxLines.
ColumnLayout {
    id: field

    property alias text: area.text
    property string labelText
    property string hintText
    property string suffixText
    property string message
    property int maxLines: 5
    property alias inputMethodHints: area.inputMethodHints
    readonly property alias input: area
    // Enter without Shift.
    signal submitted()

    spacing: 4

    Label {
        visible: field.labelText.length > 0
        text: field.labelText
        font: AppTheme.bodySmall
        color: field.message.length > 0 ? WidgetPalette.error : WidgetPalette.onSurfaceVariant
    }
    RowLayout {
        Layout.fillWidth: true
        ScrollView {
            Layout.fillWidth: true
            contentWidth: availableWidth
            Layout.preferredHeight: Math.min(area.implicitHeight,
                                             area.topPadding + area.bottomPadding + field.maxLines * fontInfo.height * 1.25)
            TextArea {
                id: area
                objectName: "editFieldInput"
                placeholderText: field.hintText
                wrapMode: TextEdit.Wrap
                font: AppTheme.bodyMedium
                leftPadding: 12
                rightPadding: 12
                topPadding: 10
                bottomPadding: 10
                background: Rectangle {
                    radius: 4
                    color: "transparent"
                    border.width: area.activeFocus ? 2 : 1
                    border.color: field.message.length > 0 ? WidgetPalette.error
                                  : area.activeFocus ? WidgetPalette.primary : WidgetPalette.onSurfaceVariant
                }
                Keys.onReturnPressed: function (event) {
                    if (event.modifiers & Qt.ShiftModifier) event.accepted = false
                    else field.submitted()
                }
            }
        }
        Label {
            visible: field.suffixText.length > 0
            text: field.suffixText
            color: WidgetPalette.onSurfaceVariant
        }
    }
    FontMetrics {
        id: fontInfo
        font: area.font
    }
    Label {
        objectName: "editFieldMessage"
        visible: field.message.length > 0
        text: field.message
        color: WidgetPalette.error
        font: AppTheme.bodySmall
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
