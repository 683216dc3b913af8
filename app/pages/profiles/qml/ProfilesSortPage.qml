// The sort sheet: the profiles in a list whose rows move by their drag
// handle; the check stores the new order, any other close drops it.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

SheetScaffold {
    id: sheet
    objectName: "profilesSortPage"
    // [{ profileId, label }] as the sheet opened.
    property var items: []
    property ProfilesPageController controller
    readonly property alias sortModel: working
    title: L10n.profilesSort

    ProfilesSortModel { id: working }
    Component.onCompleted: working.load(items)

    function confirm() {
        const ids = working.ids()
        const ctl = controller
        Routes.popIfCurrent(sheet, false, undefined)
        ctl.setProfilesOrder(ids)
    }

    actions: [
        RoundButton {
            objectName: "sortConfirmButton"
            text: "\u2713"
            flat: false
            Material.background: Material.primaryColor
            onClicked: sheet.confirm()
        }
    ]

    body: Item {
        implicitHeight: list.contentHeight + 44
        ListView {
            id: list
            objectName: "sortList"
            anchors.fill: parent
            anchors.topMargin: 12
            anchors.bottomMargin: 32
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            clip: true
            model: working
            interactive: dragging < 0
            property int dragging: -1
            delegate: Rectangle {
                id: row
                required property int index
                required property string profileId
                required property string label
                required property bool isFirst
                required property bool isLast
                objectName: "sortRow_" + profileId
                width: ListView.view.width
                height: 56
                radius: 0
                color: WidgetPalette.surfaceContainer
                Rectangle {
                    visible: !row.isLast
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.leftMargin: 16
                    height: 1
                    color: WidgetPalette.outlineVariant
                }
                Label {
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.right: handle.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.label
                    font: AppTheme.titleMedium
                    elide: Text.ElideRight
                }
                Label {
                    id: handle
                    objectName: "dragHandle"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2261"
                    font.pixelSize: 24
                    MouseArea {
                        id: dragArea
                        anchors.fill: parent
                        anchors.margins: -8
                        cursorShape: Qt.SizeVerCursor
                        // Rows move while the handle is held: the row under the
                        // pointer gives the place.
                        onPressed: list.dragging = row.index
                        onReleased: list.dragging = -1
                        onPositionChanged: function (mouse) {
                            if (list.dragging < 0)
                                return
                            const p = mapToItem(list.contentItem, mouse.x, mouse.y)
                            const over = list.indexAt(10, p.y)
                            if (over < 0 || over === list.dragging)
                                return
                            working.moveItem(list.dragging, over > list.dragging ? over + 1 : over)
                            list.dragging = over
                        }
                    }
                }
            }
        }
    }
}
