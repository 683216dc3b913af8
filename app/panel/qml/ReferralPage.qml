// "Invite Friends": the referral programme's figures, the invite codes and
// link, the commission's transfer and withdrawal, and the commission log,
// as four tabs under one header. `close` is the opener's close callback.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "referralPage"
    property var close: null
    readonly property alias referral: referral
    readonly property alias pager: pager
    property bool alive: true
    signal toastShown(string message, string type)

    readonly property color green: Qt.rgba(16 / 255, 185 / 255, 129 / 255, 1)
    readonly property var tabKeys: ["panelOverview", "panelMyInvites", "panelCommissionActions", "panelCommissionLogs"]

    function toast(text, type) {
        if (!alive)
            return
        toastShown(text, type)
        if (Routes.navigatorKey)
            PanelToast.showPanelToast(page, text, type)
    }
    function back() {
        if (typeof close === "function") close()
        else Routes.popIfCurrent(page, true, undefined)
    }
    function openSheet(component, fields) {
        return Routes.requireRoot().push(Routes.makeRoute({
            kind: "bottomSheet", context: page, isScrollControlled: true,
            builder: function () { return component.createObject(null, fields) }
        }))
    }
    function openTransfer() {
        return openSheet(transferSheet, { referral: referral, available: referral.available,
                                          currencySymbol: referral.currencySymbol })
    }
    function openWithdraw() {
        return openSheet(withdrawSheet, { referral: referral, methods: referral.withdrawMethods })
    }
    function showTab(index) {
        referral.setTab(index)
        pager.setCurrentIndex(index)
    }

    Component.onCompleted: referral.start()
    Component.onDestruction: alive = false
    ReferralState { id: referral }
    Connections {
        target: referral
        function onToast(text, type) { page.toast(text, type) }
    }
    Component { id: transferSheet; TransferSheet {} }
    Component { id: withdrawSheet; WithdrawSheet {} }

    Rectangle { anchors.fill: parent; color: WidgetPalette.surface }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: AppSizes.pagePadding
        spacing: 12

        PanelFeatureHeader {
            Layout.fillWidth: true
            title: L10n.message("panelReferralTitle")
            onBack: page.back
            endGlyph: "\u21BB"
            endObjectName: "referralRefresh"
            endHandler: function () { referral.refresh() }
        }
        RowLayout {
            objectName: "referralTabs"
            Layout.fillWidth: true
            spacing: 0
            Repeater {
                model: page.tabKeys
                delegate: AbstractButton {
                    id: tab
                    required property string modelData
                    required property int index
                    readonly property bool selected: referral.tabIndex === index
                    objectName: "referralTab" + index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: 44
                    onClicked: page.showTab(index)
                    contentItem: Item {
                        Label {
                            anchors.centerIn: parent
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                            text: L10n.message(tab.modelData)
                            font.bold: tab.selected
                            color: tab.selected ? WidgetPalette.primary : WidgetPalette.onSurfaceVariant
                            Behavior on color { ColorAnimation { duration: 200 } }
                        }
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.bottom: parent.bottom
                            width: tab.selected ? 32 : 0
                            height: 3
                            radius: 1.5
                            color: WidgetPalette.primary
                            Behavior on width { NumberAnimation { duration: 250 } }
                        }
                    }
                    background: null
                }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            BusyIndicator {
                objectName: "referralLoading"
                anchors.centerIn: parent
                visible: referral.isLoading
                running: visible
            }
            ColumnLayout {
                objectName: "referralError"
                anchors.centerIn: parent
                width: Math.min(parent.width, 360)
                visible: !referral.isLoading && referral.hasError
                spacing: 10
                Label { Layout.alignment: Qt.AlignHCenter; text: "\u26A0"; font.pixelSize: 40; color: WidgetPalette.error }
                Label {
                    objectName: "referralErrorText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: referral.errorText
                    color: WidgetPalette.error
                }
                Button {
                    objectName: "referralRetry"
                    Layout.alignment: Qt.AlignHCenter
                    text: "\u21BB " + L10n.message("panelRetry")
                    onClicked: referral.load(false)
                }
            }
            SwipeView {
                id: pager
                objectName: "referralPager"
                anchors.fill: parent
                visible: !referral.isLoading && !referral.hasError
                clip: true
                currentIndex: 0
                onCurrentIndexChanged: if (currentIndex !== referral.tabIndex) referral.setTab(currentIndex)

                // Overview
                Flickable {
                    contentHeight: overview.implicitHeight
                    clip: true
                    ColumnLayout {
                        id: overview
                        width: parent.width
                        spacing: 10
                        ReferralStatCard { Layout.fillWidth: true; objectName: "statInvited"; glyph: "\uD83D\uDC65"; label: L10n.message("panelInvitedUsers"); value: referral.invitedUsersText }
                        ReferralStatCard { Layout.fillWidth: true; objectName: "statRate"; glyph: "%"; label: L10n.message("panelCommissionRate"); value: referral.commissionRateText }
                        ReferralStatCard { Layout.fillWidth: true; objectName: "statPending"; glyph: "\u23F3"; label: L10n.message("panelPendingCommission"); value: referral.pendingText }
                        ReferralStatCard { Layout.fillWidth: true; objectName: "statTotal"; glyph: "\uD83D\uDCB0"; label: L10n.message("panelTotalCommission"); value: referral.totalText }
                        ReferralStatCard { Layout.fillWidth: true; objectName: "statBalance"; glyph: "\uD83D\uDC5B"; label: L10n.message("panelBalance"); value: referral.availableText }
                    }
                }
                // My Invites
                Flickable {
                    contentHeight: invitesCard.implicitHeight
                    clip: true
                    Rectangle {
                        id: invitesCard
                        width: parent.width
                        implicitHeight: invites.implicitHeight + 32
                        radius: 16
                        color: WidgetPalette.surfaceContainer
                        border.width: 1
                        border.color: WidgetPalette.outlineVariant
                        ColumnLayout {
                            id: invites
                            anchors.fill: parent
                            anchors.margins: 16
                            spacing: 10
                            Label { text: L10n.message("panelInviteCode"); font.bold: true; color: WidgetPalette.onSurface }
                            Label { text: L10n.message("panelCodeTapHint"); font.pixelSize: 12; color: WidgetPalette.onSurfaceVariant }
                            Flow {
                                objectName: "inviteCodes"
                                Layout.fillWidth: true
                                spacing: 10
                                visible: codeRepeater.count > 0
                                Repeater {
                                    id: codeRepeater
                                    model: referral.codes
                                    delegate: InviteCodeChip {
                                        required property var model
                                        required property int index
                                        objectName: "inviteCode" + index
                                        code: model.text
                                        selected: model.selected
                                        onSelect: function (c) { referral.selectCode(c) }
                                        onCopy: function (c) { referral.copyCode(c) }
                                    }
                                }
                            }
                            Label {
                                objectName: "noInviteCodes"
                                visible: codeRepeater.count === 0
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: L10n.message("panelNoInviteCodes")
                                color: WidgetPalette.onSurfaceVariant
                            }
                            Button {
                                objectName: "generateCode"
                                Layout.fillWidth: true
                                enabled: !referral.generating
                                text: referral.generating ? L10n.message("panelGenerating") : "+ " + L10n.message("panelGenerateCode")
                                onClicked: referral.generateCode()
                            }
                            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WidgetPalette.outlineVariant }
                            Label { text: L10n.message("panelInviteLink"); font.bold: true; color: WidgetPalette.onSurface }
                            Rectangle {
                                Layout.fillWidth: true
                                visible: referral.inviteLink !== ""
                                implicitHeight: linkText.implicitHeight + 20
                                radius: 10
                                color: WidgetPalette.surface
                                border.width: 1
                                border.color: WidgetPalette.outlineVariant
                                Label {
                                    id: linkText
                                    objectName: "inviteLink"
                                    anchors.fill: parent
                                    anchors.margins: 10
                                    text: referral.inviteLink
                                    textFormat: Text.PlainText
                                    font.family: "monospace"
                                    wrapMode: Text.WrapAnywhere
                                    color: WidgetPalette.onSurface
                                }
                            }
                            CopyLinkButton {
                                objectName: "copyInviteLink"
                                Layout.fillWidth: true
                                visible: referral.inviteLink !== ""
                                glyph: "\u2398"
                                label: L10n.message("panelCopyInviteLink")
                                handler: function () { referral.copyLink() }
                            }
                            Label {
                                objectName: "inviteLinkHint"
                                visible: referral.inviteLink === ""
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: L10n.message("panelInviteLinkHint")
                                color: WidgetPalette.onSurfaceVariant
                            }
                        }
                    }
                }
                // Commission Actions
                Flickable {
                    contentHeight: actions.implicitHeight
                    clip: true
                    ColumnLayout {
                        id: actions
                        width: parent.width
                        spacing: 12
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: balance.implicitHeight + 32
                            radius: 16
                            color: Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.10)
                            RowLayout {
                                id: balance
                                anchors.fill: parent
                                anchors.margins: 16
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 4
                                    Label { text: L10n.message("panelAvailableBalance"); color: WidgetPalette.onSurfaceVariant }
                                    Label { objectName: "actionsAvailable"; text: referral.availableText; font.pixelSize: 26; font.bold: true; color: WidgetPalette.onSurface }
                                    Label {
                                        objectName: "actionsPending"
                                        text: L10n.message("panelPendingCommission") + ": " + referral.pendingText
                                        font.pixelSize: 12
                                        color: WidgetPalette.onSurfaceVariant
                                    }
                                }
                                Rectangle {
                                    implicitWidth: 48
                                    implicitHeight: 48
                                    radius: 12
                                    color: Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.15)
                                    Label { anchors.centerIn: parent; text: "\uD83C\uDFE6"; font.pixelSize: 22 }
                                }
                            }
                        }
                        Label { text: L10n.message("panelTransfer"); font.bold: true; color: WidgetPalette.onSurface }
                        Label { text: L10n.message("panelTransferDesc"); font.pixelSize: 12; color: WidgetPalette.onSurfaceVariant }
                        ReferralActionTile {
                            objectName: "openTransfer"
                            Layout.fillWidth: true
                            glyph: "\uD83D\uDC5B"
                            title: L10n.message("panelTransferConfirm")
                            handler: page.openTransfer
                        }
                        ColumnLayout {
                            objectName: "withdrawSection"
                            Layout.fillWidth: true
                            visible: !referral.isSspanel
                            spacing: 12
                            Label { text: L10n.message("panelWithdraw"); font.bold: true; color: WidgetPalette.onSurface }
                            Label { text: L10n.message("panelWithdrawDesc"); font.pixelSize: 12; color: WidgetPalette.onSurfaceVariant }
                            ReferralActionTile {
                                objectName: "openWithdraw"
                                Layout.fillWidth: true
                                glyph: "\uD83D\uDCB8"
                                color: page.green
                                title: L10n.message("panelWithdrawConfirm")
                                handler: page.openWithdraw
                            }
                            Label {
                                objectName: "noWithdrawMethods"
                                visible: referral.withdrawMethods.length === 0
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: "\u24D8 " + L10n.message("panelWithdrawMethodNotConfigured")
                                color: WidgetPalette.onSurfaceVariant
                                font.pixelSize: 12
                            }
                        }
                    }
                }
                // Commission Logs
                Item {
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 10
                        Item {
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            BusyIndicator {
                                objectName: "logsLoading"
                                anchors.centerIn: parent
                                visible: referral.logsLoading
                                running: visible
                            }
                            ListView {
                                objectName: "commissionLogs"
                                anchors.fill: parent
                                visible: !referral.logsLoading && referral.logCount > 0
                                model: referral.logs
                                spacing: 10
                                clip: true
                                delegate: CommissionRecordCard {
                                    required property var model
                                    required property int index
                                    objectName: "commissionRow" + index
                                    width: ListView.view.width
                                    currencySymbol: referral.currencySymbol
                                    record: ({ tradeNo: model.tradeNo, orderAmount: model.orderAmount,
                                               commission: model.commission, createdAt: model.createdAt })
                                }
                            }
                            ColumnLayout {
                                objectName: "logsEmpty"
                                anchors.centerIn: parent
                                visible: !referral.logsLoading && referral.logCount === 0
                                spacing: 8
                                Label { Layout.alignment: Qt.AlignHCenter; text: "\uD83E\uDDFE"; font.pixelSize: 40; opacity: 0.5 }
                                Label { Layout.alignment: Qt.AlignHCenter; text: L10n.message("panelNoCommissionLogs"); color: WidgetPalette.onSurfaceVariant }
                                Button {
                                    objectName: "logsRefresh"
                                    Layout.alignment: Qt.AlignHCenter
                                    flat: true
                                    text: "\u21BB " + L10n.message("panelRefresh")
                                    onClicked: referral.fetchLogs(1)
                                }
                            }
                        }
                        RowLayout {
                            objectName: "logsFooter"
                            Layout.fillWidth: true
                            spacing: 8
                            Label { text: "\uD83E\uDE99"; font.pixelSize: 12 }
                            Label {
                                objectName: "logsTotal"
                                Layout.fillWidth: true
                                text: L10n.message("panelTotalRecordsPrefix") + " " + referral.logsTotal + " " + L10n.message("panelRecordsSuffix")
                                color: WidgetPalette.onSurfaceVariant
                            }
                            Button {
                                objectName: "logsPrevious"
                                visible: referral.logsPages > 1
                                flat: true
                                text: "\u2039"
                                enabled: referral.logsPage > 1
                                onClicked: referral.fetchLogs(referral.logsPage - 1)
                            }
                            Label {
                                objectName: "logsPageText"
                                visible: referral.logsPages > 1
                                text: referral.logsPage + " / " + referral.logsPages
                                color: WidgetPalette.onSurface
                            }
                            Button {
                                objectName: "logsNext"
                                visible: referral.logsPages > 1
                                flat: true
                                text: "\u203A"
                                enabled: referral.logsPage < referral.logsPages
                                onClicked: referral.fetchLogs(referral.logsPage + 1)
                            }
                        }
                    }
                }
            }
        }
    }
}
