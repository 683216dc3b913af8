// One provider: its name, when it was updated and how many entries it
// holds, the subscription's usage, Upload and (HTTP providers) Sync, a
// spinner in Sync's place while it updates.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: card
    objectName: "providerCard_" + name

    property string name
    property string vehicleType
    property string timeLine
    property var subscription: null
    property bool updating: false
    signal syncRequested()
    signal uploadRequested()

    implicitHeight: column.implicitHeight + 24

    ColumnLayout {
        id: column
        x: 16
        y: 12
        width: card.width - 32
        spacing: 4

        Label {
            objectName: "providerName"
            Layout.fillWidth: true
            text: card.name
            font.pixelSize: 16
            elide: Text.ElideRight
        }
        Label {
            objectName: "providerTimeLine"
            Layout.fillWidth: true
            visible: card.timeLine !== ""
            text: card.timeLine
            font: AppTheme.bodyMedium
            opacity: 0.75
        }
        SubscriptionInfoView {
            Layout.fillWidth: true
            visible: card.subscription !== null && card.subscription !== undefined
            info: card.subscription === undefined ? null : card.subscription
        }
        Flow {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 12
            CommonChip {
                objectName: "uploadChip"
                label: "\u2191 " + L10n.upload
                onPressed: card.uploadRequested()
            }
            Item {
                visible: card.vehicleType === "HTTP"
                implicitWidth: card.updating ? 30 : syncChip.implicitWidth
                implicitHeight: Math.max(30, syncChip.implicitHeight)
                BusyIndicator {
                    objectName: "syncProgress"
                    anchors.centerIn: parent
                    width: 30
                    height: 30
                    visible: card.updating
                    running: visible
                }
                CommonChip {
                    id: syncChip
                    objectName: "syncChip"
                    visible: !card.updating
                    label: "\u21BB " + L10n.sync
                    onPressed: card.syncRequested()
                }
            }
        }
    }
}
