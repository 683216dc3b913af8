// The connections the core announced since the start, newest last,
// searchable; a floating switch keeps the list at its end.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Connections

Item {
    id: page
    objectName: "page_requests"
    property string label: "requests"
    readonly property alias controller: controller

    ConnectionsController {
        id: controller
        kind: "requests"
        active: page.visible
    }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.requests
        actions: [
            ToolButton {
                objectName: "searchToggle"
                text: controller.isSearching ? "\u2715" : "\u{1F50D}"
                onClicked: controller.toggleSearch()
            }
        ]
        floatingActionButton: RoundButton {
            objectName: "autoScrollSwitch"
            // Block sign while it keeps to the end, the align-top sign when not.
            text: controller.autoScrollToEnd ? "\u{1F6AB}" : "\u2912"
            onClicked: controller.autoScrollToEnd = !controller.autoScrollToEnd
        }

        ConnectionsList {
            anchors.fill: parent
            controller: controller
            emptyLabel: L10n.nullTip(L10n.requests)
            detailTitle: L10n.details(L10n.request)
            followEnd: true
        }
    }
}
