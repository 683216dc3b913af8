// The search field (while searching) over the filtered list of a page's
// controller, or its empty state.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Connections

ColumnLayout {
    id: box
    property ConnectionsController controller
    property string emptyLabel
    property string detailTitle
    property bool closable: false
    // The requests page: kept at the end while auto-scroll is on.
    property bool followEnd: false
    spacing: 0

    TextField {
        id: field
        objectName: "searchField"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        visible: box.controller.isSearching
        placeholderText: L10n.search
        text: box.controller.searchText
        onTextEdited: box.controller.searchText = text
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true

        NullStatus {
            objectName: "emptyState"
            visible: box.controller.count === 0
            label: box.emptyLabel
            illustration: Component { EmptyIllustration { kind: "connection" } }
        }

        AutoScrollToEnd {
            anchors.fill: parent
            visible: box.controller.count > 0
            controller: list
            items: [box.controller.revision]
            autoScroll: box.followEnd && box.controller.autoScrollToEnd
            onUserScroll: if (box.followEnd) box.controller.autoScrollToEnd = false

            ListView {
                id: list
                objectName: "connectionsList"
                anchors.fill: parent
                clip: true
                model: box.controller.model
                ScrollBar.vertical: ScrollBar {}
                delegate: ConnectionItem {
                    id: row
                    required property int index
                    required property var model
                    width: ListView.view ? ListView.view.width : 0
                    target: model.target
                    subtitle: model.subtitle
                    chains: model.chains
                    detailTitle: box.detailTitle
                    detailRows: function () { return box.controller.detailRows(index) }
                    onKeyword: word => box.controller.addKeyword(word)
                    trailing: box.closable ? closeButton : null
                    Component {
                        id: closeButton
                        ToolButton {
                            objectName: "closeConnectionButton"
                            text: "\u{1F6AB}"
                            implicitWidth: 32
                            implicitHeight: 32
                            onClicked: box.controller.closeConnection(row.model.id)
                        }
                    }
                }
            }
        }
    }
}
