// One geo-data source of the resources page: its name in 18/700 on the
// on-surface colour, its details below (the details draw their texts in
// detailColor).
import QtQuick
import QtQuick.Layouts
import Tarvix.Widgets

ColumnLayout {
    id: item
    // { name, key, fileName }
    property var source: ({})
    readonly property color detailColor: WidgetPalette.onSurfaceVariant
    default property alias details: detailSlot.data
    spacing: 4

    Text {
        id: nameText
        objectName: "geoDataName"
        Layout.fillWidth: true
        text: item.source && item.source.name !== undefined ? item.source.name : ""
        font.pixelSize: 18
        font.weight: 700
        color: WidgetPalette.onSurface
        elide: Text.ElideRight
    }
    Item {
        id: detailSlot
        Layout.fillWidth: true
        implicitHeight: childrenRect.height
    }
}
