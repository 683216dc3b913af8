// One entry of SectionItems.sectionItems: the section title, or a view (a
// Component) in a filled card inside the section's insets.
import QtQuick
import Tarvix.Widgets

Item {
    id: box
    objectName: "sectionEntry"
    property var entry: ({})
    readonly property bool isTitle: entry.title !== undefined
    readonly property var insets: entry.insets || ({ left: 0, top: 0, right: 0, bottom: 0 })

    width: parent ? parent.width : implicitWidth
    implicitHeight: isTitle ? heading.implicitHeight : card.implicitHeight + insets.top + insets.bottom

    SectionTitle {
        id: heading
        visible: box.isTitle
        title: box.isTitle ? box.entry.title : ""
        padding: box.insets
    }
    CommonCard {
        id: card
        objectName: "sectionCard"
        visible: !box.isTitle
        type: "filled"
        radius: box.entry.radius || 20
        x: box.insets.left
        y: box.insets.top
        width: box.width - box.insets.left - box.insets.right
        implicitHeight: view.implicitHeight
        Loader {
            id: view
            width: parent.width
            sourceComponent: box.isTitle ? null : box.entry.view
        }
    }
}
