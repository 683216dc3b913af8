// The connections that are open now: refreshed about once a second while
// the page is shown, searchable, each closable, all closable at once.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Connections

Item {
    id: page
    objectName: "page_connections"
    property string label: "connections"
    readonly property alias controller: controller

    ConnectionsController {
        id: controller
        kind: "connections"
        active: page.visible
    }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        title: L10n.connections
        actions: [
            ToolButton {
                objectName: "searchToggle"
                text: controller.isSearching ? "\u2715" : "\u{1F50D}"
                onClicked: controller.toggleSearch()
            },
            ToolButton {
                objectName: "closeAllButton"
                text: "\u{1F9F9}"
                onClicked: controller.closeAll()
            }
        ]

        ConnectionsList {
            anchors.fill: parent
            controller: controller
            emptyLabel: L10n.nullTip(L10n.connections)
            detailTitle: L10n.details(L10n.connection)
            closable: true
        }
    }
}
