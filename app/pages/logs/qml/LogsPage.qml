// The app's in-memory log, newest at the top: level chips and a search
// filter it, a floating button keeps the view on the newest entries, and
// the save action exports the whole buffer.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Logs

Item {
    id: page
    objectName: "page_logs"
    property string label: "logs"
    readonly property alias controller: controller
    readonly property alias scaffold: scaffold
    readonly property alias list: list

    LogsPageController { id: controller }

    PageScaffold {
        id: scaffold
        anchors.fill: parent
        title: L10n.logs
        flickable: list
        searchState: ({ onSearch: function (text) { controller.setQuery(text) } })
        keywordsSink: function (words) { controller.setKeywords(words) }
        actions: [
            ToolButton {
                objectName: "exportLogs"
                // Save-as.
                text: "\u{1F4BE}"
                onClicked: controller.exportLogs()
            }
        ]
        floatingActionButton: RoundButton {
            objectName: "autoScrollButton"
            // Block while it follows the newest entries, align-top when not.
            text: controller.autoScrollToEnd ? "\u{1F6AB}" : "\u2912"
            onClicked: controller.toggleAutoScroll()
        }

        Item {
            anchors.fill: parent

            NullStatus {
                objectName: "logsEmpty"
                visible: controller.count === 0
                label: L10n.nullTip(L10n.logs)
            }

            ListView {
                id: list
                objectName: "logsList"
                // At the top, only as tall as its entries.
                anchors { left: parent.left; right: parent.right; top: parent.top }
                height: Math.min(contentHeight, parent.height)
                visible: controller.count > 0
                clip: true
                // The oldest at the bottom, the newest at the top.
                verticalLayoutDirection: ListView.BottomToTop
                model: controller.model
                delegate: LogListItem {
                    width: ListView.view.width
                    onLevelPressed: function (name) { scaffold.addKeyword(name) }
                }
                ScrollBar.vertical: ScrollBar {}
                onMovementStarted: controller.disableAutoScroll()
                onCountChanged: if (controller.autoScrollToEnd) Qt.callLater(list.positionViewAtEnd)
            }

            Connections {
                target: controller
                function onViewChanged() {
                    if (controller.autoScrollToEnd) Qt.callLater(list.positionViewAtEnd)
                }
            }
        }
    }
}
