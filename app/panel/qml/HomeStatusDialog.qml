// The subscription status dialog as the home pages show it until the panel
// sync's own dialog is wired: the status's icon, title and text, "Visit
// Store", refresh (at least 800 ms; an active plan closes the dialog) and
// close. The host passes `refreshHandler` and calls `refreshed(status)`
// when its refresh ends.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: dialog
    objectName: "homeStatusDialog"
    property string status: "expired"
    property var refreshHandler: null
    property var storeHandler: null
    property bool busy: false
    property double startedAt: 0
    property string pending: ""
    signal closeRequested()

    readonly property var looks: ({
        active: { icon: "\u2714", colour: "#10B981", title: "subActiveTitle", text: "" },
        noPlan: { icon: "\uD83D\uDECD", colour: "#3B82F6", title: "subNoPlanTitle", text: "subNoPlanDesc" },
        expired: { icon: "\u23F2", colour: "#F59E0B", title: "subExpiredTitle", text: "subExpiredDesc" },
        noTraffic: { icon: "\u25D4", colour: "#EF4444", title: "subNoTrafficTitle", text: "subNoTrafficDesc" }
    })
    readonly property var look: looks[status] || looks.noPlan

    function refreshed(next) {
        pending = next
        const wait = Math.max(0, 800 - (Date.now() - startedAt))
        settle.interval = wait
        settle.restart()
    }
    Timer {
        id: settle
        onTriggered: {
            dialog.busy = false
            if (dialog.pending === "active") dialog.closeRequested()
            else dialog.status = dialog.pending
        }
    }

    implicitWidth: 340
    implicitHeight: column.implicitHeight + 48
    radius: 24
    color: WidgetPalette.dark ? "#1E1E24" : "white"

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: dialog.width - 48
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 56; height: 56; radius: 28
            color: Qt.rgba(Qt.color(dialog.look.colour).r, Qt.color(dialog.look.colour).g, Qt.color(dialog.look.colour).b, 0.15)
            Label { anchors.centerIn: parent; text: dialog.look.icon; font.pixelSize: 26; color: dialog.look.colour }
        }
        Label {
            objectName: "statusTitle"
            Layout.alignment: Qt.AlignHCenter
            text: L10n.message(dialog.look.title)
            font.pixelSize: 20
            font.bold: true
        }
        Label {
            objectName: "statusText"
            visible: dialog.look.text !== ""
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: dialog.look.text ? L10n.message(dialog.look.text) : ""
            color: WidgetPalette.onSurfaceVariant
        }
        StoreButton {
            objectName: "visitStore"
            Layout.fillWidth: true
            label: L10n.message("subGoToStore")
            handler: function () { if (typeof dialog.storeHandler === "function") dialog.storeHandler() }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            SubscriptionRefreshButton {
                objectName: "statusRefresh"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                busy: dialog.busy
                darkTheme: WidgetPalette.dark
                handler: dialog.busy ? null : function () {
                    dialog.busy = true
                    dialog.startedAt = Date.now()
                    if (typeof dialog.refreshHandler === "function") dialog.refreshHandler()
                }
            }
            SubscriptionCloseButton {
                objectName: "statusClose"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                darkTheme: WidgetPalette.dark
                handler: function () { dialog.closeRequested() }
            }
        }
    }
}
