// The add sheet's content: the kinds the board does not show, as previews
// on an 8-column grid; pressing a card's plus button adds it.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.L10n

SheetScaffold {
    id: view
    objectName: "addDashboardWidgets"
    property var board
    property var cards
    signal add(string kind)
    title: L10n.message("add")
    body: Flickable {
        contentHeight: grid.implicitHeight + 32
        clip: true
        StaggeredGrid {
            id: grid
            x: 16
            y: 16
            width: parent.width - 32
            crossAxisCount: 8
            mainAxisSpacing: 16
            crossAxisSpacing: 16
            Repeater {
                model: view.board ? view.board.addable : []
                AddableDashboardItem {
                    required property string modelData
                    objectName: "addable_" + modelData
                    StaggeredGrid.crossAxisCellCount: view.board.spanOf(modelData)
                    height: card.implicitHeight
                    onAdd: view.add(modelData)
                    DashboardCardView {
                        id: card
                        width: parent.width
                        kind: modelData
                        board: view.board
                        cards: view.cards
                    }
                }
            }
        }
    }
}
