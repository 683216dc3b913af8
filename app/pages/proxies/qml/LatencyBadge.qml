// The node list's delay chip: half the measured delay, green, amber or red;
// "Testing" pulses; "Timeout"; "-" before any test.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.Pages.Proxies

Rectangle {
    id: badge
    objectName: "latencyBadge"
    property var delay: undefined
    readonly property var look: ProxyLooks.latencyLook(delay === undefined ? null : delay)
    readonly property color tint: look.tone === "muted" ? WidgetPalette.onSurfaceVariant
                                  : look.tone === "primary" ? WidgetPalette.primary : look.colour
    property real pulse: 1

    implicitWidth: text.implicitWidth + 16
    implicitHeight: text.implicitHeight + 6
    radius: 8
    color: Qt.rgba(tint.r, tint.g, tint.b, look.backgroundOpacity)
    opacity: look.pulsing ? 0.5 + 0.5 * pulse : 1

    SequentialAnimation on pulse {
        running: badge.look.pulsing
        loops: Animation.Infinite
        NumberAnimation { from: 1; to: 0; duration: 600 }
        NumberAnimation { from: 0; to: 1; duration: 600 }
    }

    Label {
        id: text
        objectName: "latencyText"
        anchors.centerIn: parent
        text: (badge.look.syncIcon ? "\u21BB " : "") + badge.look.text
        color: badge.tint
        font.pixelSize: 11
        font.weight: Font.Medium
    }
}
