// The plan status dialog: the status's icon, title and text, "Visit
// Store", the refresh and "Close". The refresh runs the host's refresher
// (start(), finished(status), failed()) and waits at least 800 ms beside
// it: an active plan closes the dialog, any other status is shown; a
// failure only stops the spinner.
import QtQuick
import QtQuick.Controls
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: dialog
    objectName: "subscriptionStatusDialog"
    // "active", "noPlan", "expired" or "noTraffic".
    property string status: "noPlan"
    property QtObject refresher: null
    // Runs after the dialog closed for "Visit Store".
    property var storeHandler: null
    property bool busy: false
    property var outcome: undefined

    readonly property var looks: ({
        active: { icon: "\u2714", colour: "#22C55E", title: "subActiveTitle", text: "" },
        noPlan: { icon: "\uD83D\uDECD", colour: "#3B82F6", title: "subNoPlanTitle", text: "subNoPlanDesc" },
        expired: { icon: "\u23F2", colour: "#F59E0B", title: "subExpiredTitle", text: "subExpiredDesc" },
        noTraffic: { icon: "\u25D4", colour: "#EF4444", title: "subNoTrafficTitle", text: "subNoTrafficDesc" }
    })
    readonly property var look: looks[status] || looks.noPlan
    readonly property color accent: look.colour

    implicitWidth: 340
    implicitHeight: column.implicitHeight + 48

    function route() { return Routes.routeOf(dialog) }
    function close() {
        const r = route()
        if (r && r.isCurrent)
            r.navigator.pop(undefined)
    }
    function visitStore() {
        const r = route()
        if (!r || !r.isCurrent)
            return
        const then = storeHandler
        r.then(function () { if (typeof then === "function") then() })
        r.navigator.pop(undefined)
    }
    function refresh() {
        if (busy || !refresher)
            return
        busy = true
        outcome = undefined
        minimumWait.restart()
        refresher.start()
    }
    function settle() {
        if (minimumWait.running || outcome === undefined)
            return
        if (outcome === "active") {
            status = "active"
            close()
            return
        }
        if (outcome !== null)
            status = outcome
        busy = false
    }

    Timer { id: minimumWait; interval: 800; onTriggered: dialog.settle() }
    Connections {
        target: dialog.refresher
        ignoreUnknownSignals: true
        function onFinished(status) {
            dialog.outcome = status
            dialog.settle()
        }
        function onFailed() {
            dialog.outcome = null
            dialog.settle()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 24
        color: WidgetPalette.surfaceContainerHigh
    }
    Column {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16
        Rectangle {
            objectName: "statusIcon"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 72
            radius: 36
            color: Qt.rgba(dialog.accent.r, dialog.accent.g, dialog.accent.b, 0.15)
            Label {
                anchors.centerIn: parent
                text: dialog.look.icon
                color: dialog.accent
                font.pixelSize: 34
            }
        }
        Label {
            objectName: "statusTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: L10n.message(dialog.look.title)
            font.pixelSize: 20
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "statusText"
            width: parent.width
            visible: dialog.look.text !== ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: dialog.look.text !== "" ? L10n.message(dialog.look.text) : ""
            opacity: 0.75
        }
        StoreButton {
            objectName: "statusStoreButton"
            width: parent.width
            visible: dialog.status !== "active"
            label: L10n.message("subGoToStore")
            handler: dialog.visitStore
        }
        Row {
            spacing: 12
            anchors.horizontalCenter: parent.horizontalCenter
            SubscriptionRefreshButton {
                objectName: "statusRefreshButton"
                busy: dialog.busy
                handler: dialog.busy ? null : dialog.refresh
            }
            SubscriptionCloseButton {
                objectName: "statusCloseButton"
                handler: dialog.close
            }
        }
    }
}
