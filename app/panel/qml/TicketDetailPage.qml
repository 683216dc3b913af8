// One ticket as a chat: the subject with a close button while it is open,
// its status, the messages in the order sent, and a reply bar while open.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "ticketDetailPage"
    readonly property alias ticketState: ticketState
    readonly property alias replyField: reply
    readonly property alias chat: chat
    property bool alive: true
    signal toastShown(string message, string type)

    readonly property color green: "#10B981"

    function toast(text, type) {
        if (!alive)
            return
        toastShown(text, type)
        if (Routes.navigatorKey)
            PanelToast.showPanelToast(page, text, type)
    }
    // Asks first; only a confirmed true closes.
    function askClose() {
        if (ticketState.closing || !ticketState.isOpen)
            return null
        const route = Routes.showCommonDialog(closeDialog, true)
        route.then(function (answer) {
            if (answer === true && page.alive)
                ticketState.close()
        })
        return route
    }
    function scrollToEnd() {
        if (chat.count === 0)
            return
        scroll.from = chat.contentY
        scroll.to = Math.max(chat.originY, chat.originY + chat.contentHeight - chat.height)
        scroll.restart()
    }

    Component.onDestruction: alive = false
    TicketDetailState { id: ticketState }
    Connections {
        target: ticketState
        function onToast(text, type) { page.toast(text, type) }
        function onReplySent() { reply.text = "" }
        // After the next frame, once the list holds the messages.
        function onLoaded() { Qt.callLater(page.scrollToEnd) }
    }
    Component { id: closeDialog; CloseTicketDialog {} }
    NumberAnimation {
        id: scroll
        target: chat
        property: "contentY"
        duration: 300
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
    }

    Rectangle { anchors.fill: parent; color: WidgetPalette.surface }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: AppSizes.pagePadding
            spacing: 10
            PanelFeatureHeader {
                Layout.fillWidth: true
                title: ticketState.subject
                titleLines: 2
                onBack: function () { Routes.popIfCurrent(page, true, undefined) }
                endGlyph: ticketState.isOpen ? (ticketState.closing ? "\u23F3" : "\u2715") : ""
                endColor: WidgetPalette.error
                endObjectName: "ticketCloseButton"
                endHandler: function () { page.askClose() }
            }
            Rectangle {
                objectName: "ticketStatusChip"
                Layout.alignment: Qt.AlignHCenter
                readonly property color tone: ticketState.isOpen ? page.green : WidgetPalette.onSurfaceVariant
                implicitWidth: statusText.implicitWidth + 20
                implicitHeight: statusText.implicitHeight + 8
                radius: height / 2
                color: Qt.rgba(tone.r, tone.g, tone.b, ticketState.isOpen ? 0.12 : 0.10)
                Label {
                    id: statusText
                    objectName: "ticketStatusText"
                    anchors.centerIn: parent
                    text: ticketState.isOpen ? L10n.message("panelTicketStatusOpen") : L10n.message("panelTicketStatusClosed")
                    color: parent.tone
                    font.pixelSize: 12
                    font.bold: true
                }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ListView {
                id: chat
                objectName: "ticketChat"
                anchors.fill: parent
                anchors.leftMargin: AppSizes.pagePadding
                anchors.rightMargin: AppSizes.pagePadding
                visible: !ticketState.loading || ticketState.messageCount > 0
                model: ticketState.messages
                spacing: 12
                clip: true
                ScrollBar.vertical: CommonScrollBar {}
                delegate: TicketBubble {
                    required property int index
                    required property var model
                    objectName: "ticketBubble" + index
                    width: ListView.view.width
                    text: model.text
                    timeText: model.timeText
                    isMine: model.isMine
                }
            }
            BusyIndicator {
                objectName: "ticketLoading"
                anchors.centerIn: parent
                visible: !chat.visible
                running: visible
            }
        }
        Rectangle {
            objectName: "replyBar"
            Layout.fillWidth: true
            visible: ticketState.isOpen
            implicitHeight: bar.implicitHeight + 16 + 16
            color: WidgetPalette.surfaceContainer
            Rectangle { width: parent.width; height: 1; color: WidgetPalette.outlineVariant }
            RowLayout {
                id: bar
                anchors.fill: parent
                anchors.margins: 16
                spacing: 10
                TicketTextField {
                    id: reply
                    objectName: "ticketReplyField"
                    Layout.fillWidth: true
                    hint: L10n.message("panelTicketReplyHint")
                    minLines: 1
                    maxLines: 3
                }
                AbstractButton {
                    id: send
                    objectName: "ticketSend"
                    implicitWidth: 46
                    implicitHeight: 46
                    enabled: !ticketState.sending
                    onClicked: ticketState.reply(reply.text)
                    background: Rectangle {
                        radius: 14
                        color: WidgetPalette.primary
                        opacity: send.enabled ? (send.pressed ? 0.85 : 1) : 0.6
                    }
                    contentItem: Item {
                        Label {
                            anchors.centerIn: parent
                            visible: !ticketState.sending
                            text: "\u27A4"
                            color: "white"
                            font.pixelSize: 18
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            visible: ticketState.sending
                            running: visible
                            implicitWidth: 22
                            implicitHeight: 22
                        }
                    }
                }
            }
        }
    }
}
