// The header of the advanced configuration and landing-proxy pages: a
// 44 by 44 square back button that closes the page, and the centred bold
// title.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

Item {
    id: header
    property string title
    // None: the page around the header closes.
    property var onBack: null
    implicitHeight: 44

    AbstractButton {
        id: back
        objectName: "landingBack"
        width: 44
        height: 44
        onClicked: {
            if (typeof header.onBack === "function") header.onBack()
            else Routes.popIfCurrent(header, true, undefined)
        }
        background: Rectangle {
            radius: 12
            color: WidgetPalette.surfaceContainer
            border.width: 1
            border.color: WidgetPalette.outlineVariant
            opacity: back.pressed ? 0.8 : 1
        }
        contentItem: Label {
            text: "\u2190"
            font.pixelSize: 20
            color: WidgetPalette.onSurface
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Label {
        objectName: "landingHeaderTitle"
        anchors.centerIn: parent
        width: parent.width - 2 * (back.width + 8)
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: header.title
        font.bold: true
        font.pixelSize: 18
        color: WidgetPalette.onSurface
    }
}
