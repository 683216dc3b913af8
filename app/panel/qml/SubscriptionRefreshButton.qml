// The subscription status dialog's refresh: "Refresh", or "Syncing…" at
// half opacity with the icon turning while busy (the host passes no
// handler then).
import QtQuick
import QtQuick.Controls
import Tarvix.L10n
import Tarvix.Widgets

AbstractButton {
    id: button
    objectName: "subscriptionRefreshButton"
    property bool busy: false
    property var handler: null
    property bool darkTheme: false
    property color textColour: WidgetPalette.onSurface
    readonly property bool turning: busy
    enabled: !busy && typeof handler === "function"
    implicitHeight: 44
    implicitWidth: Math.max(120, row.implicitWidth + 24)
    onClicked: if (enabled) handler()
    background: Rectangle {
        radius: 12
        border.width: 1.2
        border.color: button.darkTheme ? Qt.rgba(1, 1, 1, 0.15) : Qt.rgba(0, 0, 0, 0.10)
        color: button.darkTheme ? Qt.rgba(1, 1, 1, 0.04) : Qt.rgba(0, 0, 0, 0.03)
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            opacity: button.busy ? 0.5 : 1
            Label {
                id: icon
                objectName: "refreshIcon"
                text: "\u21BB"
                color: button.textColour
                RotationAnimator on rotation {
                    running: button.turning
                    from: 0
                    to: 360
                    duration: 1000
                    loops: Animation.Infinite
                    onRunningChanged: if (!running) icon.rotation = 0
                }
            }
            Label {
                objectName: "refreshLabel"
                text: button.busy ? L10n.message("subSyncing") : L10n.message("subRefreshData")
                color: button.textColour
            }
        }
    }
}
