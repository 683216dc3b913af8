// A lazily built vertical list of views (Components, or SectionItems
// entries) in order, with 16 of empty space below the last.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

ListView {
    id: list
    objectName: "itemListView"
    property var items: []

    model: items
    clip: true
    ScrollBar.vertical: CommonScrollBar {}
    footer: Item { objectName: "itemListFooter"; width: list.width; height: 16 }
    delegate: Loader {
        required property var modelData
        width: list.width
        sourceComponent: modelData && modelData.createObject !== undefined ? modelData : sectionEntry
        Component {
            id: sectionEntry
            SectionEntry { entry: modelData }
        }
    }
}
