import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

// A profile's quota: how much is used as a bar, then used / total and the
// expiry. Empty without info or without a total.
Item {
    id: root

    // {upload, download, total (bytes), expire (seconds, 0 = none)} or null
    property var info: null
    readonly property var line: SubscriptionInfoText.line(info, L10n.infiniteTime)
    readonly property bool shown: line !== undefined
    readonly property alias text: label.text
    readonly property alias progress: bar.value

    implicitWidth: shown ? column.implicitWidth : 0
    implicitHeight: shown ? column.implicitHeight : 0

    ColumnLayout {
        id: column
        visible: root.shown
        width: root.width
        spacing: 0

        ProgressBar {
            id: bar
            Layout.fillWidth: true
            Layout.preferredHeight: 6
            value: root.shown ? root.line.progress : 0
            background: Rectangle {
                implicitHeight: 6
                color: Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 38 / 255)
            }
            contentItem: Item {
                implicitHeight: 6
                Rectangle {
                    width: bar.visualPosition * parent.width
                    height: parent.height
                    color: WidgetPalette.primary
                }
            }
        }
        Item { implicitHeight: 8 }
        Label {
            id: label
            objectName: "subscriptionText"
            text: root.shown ? root.line.text : ""
            // The label-medium style at 80 %.
            font: Qt.font({ family: AppTheme.labelSmall.family, pixelSize: Math.round(12 * AppTheme.textScale),
                            weight: Font.Medium, letterSpacing: 0.5 })
            color: Qt.rgba(WidgetPalette.onSurface.r, WidgetPalette.onSurface.g, WidgetPalette.onSurface.b, 0.8)
            maximumLineCount: 1
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Item { implicitHeight: 4 }
    }
}
