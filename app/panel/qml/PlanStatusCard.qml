// The plan card: name and status badge, expiry, usage and its bar, the
// reset or expiry note, what is left, and "Renew Plan" once expired. The
// values come from PanelAccountModel.card; without a plan, NoPlanCard.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: root
    property var card: ({})
    property color cardColour: WidgetPalette.surfaceContainer
    property color borderColour: WidgetPalette.outlineVariant
    property color textColour: WidgetPalette.onSurface
    property color secondaryColour: WidgetPalette.onSurfaceVariant
    property color accent: WidgetPalette.primary
    property var renewHandler: null

    implicitHeight: card.hasPlan ? planCard.implicitHeight : noPlan.implicitHeight

    NoPlanCard {
        id: noPlan
        visible: !root.card.hasPlan
        width: root.width
        cardColour: root.cardColour
        borderColour: root.borderColour
        textColour: root.textColour
        secondaryColour: root.secondaryColour
        accent: root.accent
        buyHandler: root.renewHandler
    }

    Rectangle {
        id: planCard
        objectName: "planCard"
        visible: !!root.card.hasPlan
        width: root.width
        implicitHeight: column.implicitHeight + 40
        radius: 20
        color: root.cardColour
        border.width: 1.5
        border.color: root.borderColour

        ColumnLayout {
            id: column
            x: 20
            y: 20
            width: planCard.width - 40
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "planName"
                    Layout.fillWidth: true
                    text: root.card.planName || "-"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 18
                    font.bold: true
                    color: root.textColour
                }
                PlanStatusBadge {
                    objectName: "planBadge"
                    label: root.card.badgeKey ? L10n.message(root.card.badgeKey) : ""
                    colour: root.card.badgeColour || "#EF4444"
                }
            }
            Label {
                objectName: "expiryLine"
                visible: !!root.card.expiry
                text: L10n.message("panelExpiry") + "\uFF1A" + (root.card.expiry || "")
                color: root.secondaryColour
            }
            RowLayout {
                Layout.fillWidth: true
                Label { text: L10n.message("panelSubscriptionPlan"); color: root.textColour }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "usageText"
                    text: L10n.message("panelTrafficUsed") + " " + (root.card.usedText || "-") + " / "
                          + L10n.message("panelTrafficTotal") + " " + (root.card.totalText || "-")
                    color: root.secondaryColour
                }
            }
            Rectangle {
                id: track
                Layout.fillWidth: true
                height: 8
                radius: 4
                color: Qt.rgba(0.5, 0.5, 0.5, 0.18)
                Rectangle {
                    id: fill
                    objectName: "usageBar"
                    property real fraction: 0
                    height: parent.height
                    radius: 4
                    width: track.width * fraction
                    color: root.card.usage || "#EF4444"
                    Component.onCompleted: fraction = Qt.binding(function () { return root.card.remaining || 0 })
                    Behavior on fraction { NumberAnimation { duration: 1000; easing.type: Easing.OutCubic } }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "footerLeft"
                    visible: !!root.card.footerKey
                    text: root.card.footerKey === "panelTrafficResetDays"
                          ? L10n.panelTrafficResetDays(root.card.resetDays)
                          : (root.card.footerKey ? L10n.message(root.card.footerKey) : "")
                    color: root.card.footerColour || root.secondaryColour
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "remainingText"
                    visible: !!root.card.remainingText
                    text: L10n.message("panelTrafficRemaining") + " " + (root.card.remainingText || "")
                    color: root.card.usage || root.secondaryColour
                }
            }
            Button {
                objectName: "renewButton"
                visible: !!root.card.renew
                Layout.fillWidth: true
                highlighted: true
                text: L10n.message("panelRenewPlan")
                onClicked: if (typeof root.renewHandler === "function") root.renewHandler()
            }
        }
    }
}
