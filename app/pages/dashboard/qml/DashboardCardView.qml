// One card of the board by its kind, as tall as its height units make it.
// In the reorder grid the item arrives as `gridItem` ({kind, ...}).
import QtQuick

Loader {
    id: view
    property string kind: gridItem ? gridItem.kind : ""
    property var gridItem: null
    property var cards: gridItem ? gridItem.cards : null
    property var board: gridItem ? gridItem.board : null
    objectName: "card_" + kind
    // The card's own height rule: whole rows of the board.
    readonly property real cardHeight: board ? board.cardHeight(board.unitsOf(kind)) : 0
    readonly property var sources: ({
        networkSpeed: "NetworkSpeedCard.qml",
        outboundModeV2: "OutboundModeV2Card.qml",
        outboundMode: "OutboundModeCard.qml",
        trafficUsage: "TrafficUsageCard.qml",
        networkDetection: "NetworkDetectionCard.qml",
        tunButton: "SwitchCard.qml",
        vpnButton: "SwitchCard.qml",
        systemProxyButton: "SwitchCard.qml",
        intranetIp: "IntranetIpCard.qml",
        memoryInfo: "MemoryInfoCard.qml"
    })
    source: sources[kind] || ""
    onLoaded: {
        item.implicitHeight = Qt.binding(() => view.cardHeight)
        item.cards = Qt.binding(() => view.cards)
        if ("kind" in item) item.kind = view.kind
    }
}
