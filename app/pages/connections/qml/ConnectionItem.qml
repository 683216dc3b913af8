// One connection in a list: its target, a line with its age, process and
// traffic, and its chains as chips (a chip's name joins the search). A
// press opens the detail. The trailing control (the connections page's
// close button) sits at the chip row's end.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

ItemDelegate {
    id: item
    objectName: "connectionItem"

    property string target
    property string subtitle
    property var chains: []
    property Component trailing
    property string detailTitle
    // function () returning the detail's rows, taken when it opens.
    property var detailRows
    signal keyword(string word)

    leftPadding: 16
    rightPadding: 16
    topPadding: 4
    bottomPadding: 4

    onClicked: {
        const rows = item.detailRows ? item.detailRows() : []
        Routes.openSidePage(item, function () {
            return detailPage.createObject(null, { title: item.detailTitle, rows: rows })
        }, { width: 360 })
    }

    Component {
        id: detailPage
        SheetScaffold {
            property alias rows: detail.rows
            type: SheetType.sideSheet
            body: ConnectionDetailView { id: detail }
        }
    }

    contentItem: Column {
        spacing: 0
        Label {
            objectName: "connectionTarget"
            width: parent.width
            text: item.target
            wrapMode: Text.WrapAnywhere
            font.pixelSize: 16
        }
        Item { width: 1; height: 6 }
        Label {
            objectName: "connectionSubtitle"
            width: parent.width
            text: item.subtitle
            elide: Text.ElideRight
            font: AppTheme.bodyMedium
            opacity: 0.75
        }
        Item { width: 1; height: 8 }
        Item {
            width: parent.width
            height: AppTheme.bodySmallHeight + 20
            ListView {
                objectName: "chainChips"
                anchors.left: parent.left
                anchors.right: trailingSlot.left
                anchors.rightMargin: trailingSlot.width > 0 ? 8 : 0
                height: parent.height
                orientation: ListView.Horizontal
                spacing: 6
                clip: true
                model: item.chains
                delegate: CommonChip {
                    required property string modelData
                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                    label: modelData
                    type: "action"
                    labelStyle: AppTheme.bodySmall
                    onPressed: item.keyword(modelData)
                }
            }
            Loader {
                id: trailingSlot
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: item.trailing
                width: item.trailing ? implicitWidth : 0
            }
        }
    }
}
