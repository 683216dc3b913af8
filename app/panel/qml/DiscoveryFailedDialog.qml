// Host discovery failed: a modal dialog over a black barrier at 55 % that
// a tap outside does not close (250 ms in and out), with "Try Again" and
// "Cancel". Try Again runs the retry and waits at least 800 ms beside it:
// a host found closes the dialog with true; otherwise it stays for
// another try.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Popup {
    id: dialog
    objectName: "discoveryFailedDialog"
    // start(), running, finished(ok)
    property DiscoveryRetry retry
    property bool busy: false
    property var outcome: undefined
    property bool result: false
    signal closedForGood(bool result)

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: parent
    padding: 24
    width: Math.min(360, parent ? parent.width - 48 : 360)
    background: Rectangle {
        radius: 20
        color: WidgetPalette.surfaceContainerHigh
    }
    Overlay.modal: Rectangle { objectName: "discoveryBarrier"; color: Qt.rgba(0, 0, 0, 0.55) }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 250 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 250 } }
    onClosed: closedForGood(result)

    function tryAgain() {
        if (busy || !retry)
            return
        busy = true
        outcome = undefined
        minimumWait.restart()
        retry.start()
    }
    function settle() {
        if (!visible || minimumWait.running || outcome === undefined)
            return
        if (outcome === true) {
            result = true
            close()
        } else {
            busy = false
        }
    }
    function cancel() {
        if (opened)
            close()
    }

    Timer { id: minimumWait; interval: 800; onTriggered: dialog.settle() }
    Connections {
        target: dialog.retry
        function onFinished(ok) {
            dialog.outcome = ok
            dialog.settle()
        }
    }

    contentItem: Column {
        spacing: 16
        Rectangle {
            objectName: "discoveryIcon"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64
            height: 64
            radius: 32
            color: Qt.rgba(0xF5 / 255, 0x9E / 255, 0x0B / 255, 0.18)
            Label {
                anchors.centerIn: parent
                text: "\u26A0"
                font.pixelSize: 30
                color: "#F59E0B"
            }
        }
        Label {
            objectName: "discoveryTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: L10n.message("panelHostDiscoveryFailed")
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
        DiscoveryRetryButton {
            objectName: "discoveryRetryButton"
            width: parent.width
            busy: dialog.busy
            label: L10n.message("panelHostDiscoveryRetry")
            handler: dialog.busy ? null : dialog.tryAgain
        }
        Button {
            objectName: "discoveryCancelButton"
            width: parent.width
            flat: true
            text: L10n.message("panelHostDiscoveryCancel")
            onClicked: dialog.cancel()
        }
    }
}
