// The run log: the app's log file as entries, newest first, opening on
// the issue filter; reload, copy what is shown, export and clear.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "runLogPage"
    readonly property string title: L10n.message("panelRunLog")

    property RunLogModel model: ownModel
    property var toastHandler: null
    readonly property color warnColor: "#F59E0B"

    RunLogModel { id: ownModel }

    Connections {
        target: page.model
        function onToast(message, type) {
            if (page.toastHandler)
                page.toastHandler(message, type)
            else if (Routes.navigatorKey)
                PanelToast.showPanelToast(page, message, type)
        }
    }
    Component.onCompleted: {
        model.load()
        Qt.callLater(page.followRoute)
    }
    // A popped page lives on: its route's close is its leaving (the own
    // model, destroyed with the page, leaves by itself).
    function followRoute() {
        const route = Routes.routeOf(page)
        if (route)
            route.then(function () { page.model.leave() })
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            SquareIconButton {
                objectName: "runLogBack"
                glyph: "\u2190"
                handler: function () { Routes.popIfCurrent(page, true) }
            }
            Item { Layout.fillWidth: true }
            SquareIconButton {
                objectName: "runLogReload"
                glyph: "\u21BB"
                ToolTip.visible: hovered
                ToolTip.text: L10n.message("panelRetry")
                handler: function () { page.model.load() }
            }
            SquareIconButton {
                objectName: "runLogCopy"
                glyph: "\u2398"
                ToolTip.visible: hovered
                ToolTip.text: L10n.message("panelRunLogCopied")
                handler: function () { page.model.copy() }
            }
            SquareIconButton {
                objectName: "runLogExport"
                glyph: "\u21EA"
                enabled: !page.model.busy
                ToolTip.visible: hovered
                ToolTip.text: L10n.message("exportDebugLog")
                handler: function () { page.model.exportLog() }
            }
            SquareIconButton {
                objectName: "runLogClear"
                glyph: "\u2716"
                iconColor: WidgetPalette.error
                enabled: !page.model.busy
                ToolTip.visible: hovered
                ToolTip.text: L10n.message("clearDebugLog")
                handler: function () { page.model.clearLog() }
            }
        }

        Label {
            objectName: "runLogTitle"
            text: L10n.message("panelRunLog")
            font.pixelSize: 28
            font.weight: Font.Bold
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "filterIssues"
                checkable: true
                checked: page.model.issuesOnly
                flat: !checked
                text: L10n.message("panelRunLogFilterIssues")
                onClicked: page.model.issuesOnly = true
            }
            Button {
                objectName: "filterAll"
                checkable: true
                checked: !page.model.issuesOnly
                flat: !checked
                text: L10n.message("panelRunLogFilterAll")
                onClicked: page.model.issuesOnly = false
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "runLogCount"
                text: String(page.model.count)
                color: WidgetPalette.onSurfaceVariant
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "runLogLoading"
                anchors.centerIn: parent
                visible: page.model.loading
                running: visible
            }
            Label {
                objectName: "runLogEmpty"
                anchors.centerIn: parent
                visible: !page.model.loading && page.model.count === 0
                text: L10n.message("panelRunLogEmpty")
                color: WidgetPalette.onSurfaceVariant
            }
            ListView {
                id: list
                objectName: "runLogList"
                anchors.fill: parent
                visible: !page.model.loading && page.model.count > 0
                clip: true
                spacing: 8
                model: page.model
                delegate: Pane {
                    id: tile
                    objectName: "runLogEntry"
                    required property string head
                    required property string rest
                    required property string tone
                    required property bool issue
                    required property int lineCount
                    readonly property color toneColor: tone === "error" ? WidgetPalette.error
                                                       : tone === "warn" ? page.warnColor : WidgetPalette.onSurfaceVariant
                    width: ListView.view.width
                    padding: 12
                    background: Rectangle {
                        radius: 12
                        color: WidgetPalette.surfaceContainer
                        border.color: tile.issue ? tile.toneColor : WidgetPalette.outlineVariant
                    }
                    ColumnLayout {
                        width: parent.width
                        spacing: 4
                        TextEdit {
                            objectName: "entryHead"
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            text: tile.head
                            color: tile.toneColor
                            font.family: "monospace"
                            font.pixelSize: 13
                            font.weight: tile.issue ? Font.DemiBold : Font.Normal
                        }
                        TextEdit {
                            objectName: "entryRest"
                            Layout.fillWidth: true
                            visible: tile.lineCount > 1
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            text: tile.rest
                            color: WidgetPalette.onSurfaceVariant
                            font.family: "monospace"
                            font.pixelSize: 11
                        }
                    }
                }
            }
        }
    }
}
