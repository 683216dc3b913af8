// "New Ticket": a subject, a priority (Low, Medium, High) and a first
// message; the submit button says "Submitting..." while the panel answers.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "newTicketPage"
    property alias token: ticketState.token
    property var onSubmitted: null
    readonly property alias ticketState: ticketState
    readonly property alias subjectField: subject
    readonly property alias messageField: message
    property bool alive: true
    signal toastShown(string message, string type)

    // showTicketError: only while the page is shown.
    function toast(text, type) {
        if (!alive)
            return
        toastShown(text, type)
        if (Routes.navigatorKey)
            PanelToast.showPanelToast(page, text, type)
    }

    Component.onDestruction: alive = false
    NewTicketState { id: ticketState }
    Connections {
        target: ticketState
        function onToast(text, type) { page.toast(text, type) }
        function onSubmitted() { if (typeof page.onSubmitted === "function") page.onSubmitted() }
    }

    readonly property var levels: [
        { level: 1, key: "panelTicketLevelLow", color: "#10B981" },
        { level: 2, key: "panelTicketLevelMedium", color: "#F59E0B" },
        { level: 3, key: "panelTicketLevelHigh", color: WidgetPalette.error }
    ]

    Rectangle { anchors.fill: parent; color: WidgetPalette.surface }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: AppSizes.pagePadding
        spacing: 12

        PanelFeatureHeader {
            Layout.fillWidth: true
            title: L10n.message("panelNewTicket")
            onBack: function () { Routes.popIfCurrent(page, true, undefined) }
        }
        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: card.implicitHeight
            clip: true
            Rectangle {
                id: card
                width: parent.width
                implicitHeight: form.implicitHeight + 32
                radius: 18
                color: WidgetPalette.surfaceContainer
                border.width: 1
                border.color: WidgetPalette.outlineVariant
                ColumnLayout {
                    id: form
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 10
                    Label { text: L10n.message("panelTicketSubjectHint"); font.bold: true; color: WidgetPalette.onSurface }
                    TicketTextField {
                        id: subject
                        objectName: "ticketSubjectField"
                        Layout.fillWidth: true
                        hint: L10n.message("panelTicketSubjectHint")
                        enabled: !ticketState.submitting
                    }
                    Label { text: L10n.message("panelTicketLevel"); font.bold: true; color: WidgetPalette.onSurface }
                    RowLayout {
                        spacing: 8
                        Repeater {
                            model: page.levels
                            delegate: AbstractButton {
                                id: chip
                                required property var modelData
                                readonly property bool selected: ticketState.level === modelData.level
                                readonly property color tone: modelData.color
                                objectName: "levelChip" + modelData.level
                                implicitWidth: chipText.implicitWidth + 28
                                implicitHeight: 36
                                onClicked: ticketState.level = modelData.level
                                background: Rectangle {
                                    radius: 18
                                    color: chip.selected ? Qt.rgba(chip.tone.r, chip.tone.g, chip.tone.b, 0.15) : "transparent"
                                    border.width: chip.selected ? 2 : 1
                                    border.color: chip.selected ? chip.tone : WidgetPalette.outlineVariant
                                    Behavior on color { ColorAnimation { duration: 200 } }
                                }
                                contentItem: Label {
                                    id: chipText
                                    text: L10n.message(chip.modelData.key)
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                    color: chip.selected ? chip.tone : WidgetPalette.onSurfaceVariant
                                    font.bold: chip.selected
                                }
                            }
                        }
                    }
                    Label { text: L10n.message("panelTicketMessageHint"); font.bold: true; color: WidgetPalette.onSurface }
                    TicketTextField {
                        id: message
                        objectName: "ticketMessageField"
                        Layout.fillWidth: true
                        hint: L10n.message("panelTicketMessageHint")
                        minLines: 4
                        maxLines: 6
                        enabled: !ticketState.submitting
                    }
                    AbstractButton {
                        id: submit
                        objectName: "ticketSubmit"
                        Layout.fillWidth: true
                        implicitHeight: 48
                        enabled: !ticketState.submitting
                        onClicked: ticketState.submit(subject.text, message.text)
                        background: Rectangle {
                            radius: 14
                            color: WidgetPalette.primary
                            opacity: submit.enabled ? (submit.pressed ? 0.85 : 1) : 0.6
                        }
                        contentItem: Item {
                            Row {
                                anchors.centerIn: parent
                                spacing: 8
                                BusyIndicator {
                                    visible: ticketState.submitting
                                    running: visible
                                    implicitWidth: 20
                                    implicitHeight: 20
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Label {
                                    visible: !ticketState.submitting
                                    text: "\u27A4"
                                    color: "white"
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Label {
                                    objectName: "ticketSubmitLabel"
                                    text: ticketState.submitting ? L10n.message("panelTicketSubmitting") : L10n.message("panelTicketSubmit")
                                    color: "white"
                                    font.bold: true
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
