// The frame sheet content draws itself in: in a bottom sheet a drag
// handle, an app bar with the title and actions, and the body; as a side
// sheet or a page the common page frame with the same title and actions.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets

Item {
    id: sheet
    objectName: "sheetScaffold"
    property string type: SheetType.page
    // The openers hand the type over under this name.
    property alias sheetType: sheet.type
    property string title
    property list<Item> actions
    property Item body
    // function () run by the page frame's back button instead of closing.
    property var onBack
    readonly property LifeCycle lifeCycle: LifeCycle { view: "SheetScaffold" }
    implicitHeight: type === SheetType.bottomSheet ? bottomColumn.implicitHeight : 0

    ColumnLayout {
        id: bottomColumn
        visible: sheet.type === SheetType.bottomSheet
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        Rectangle {
            objectName: "dragHandle"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            implicitWidth: 32
            implicitHeight: 4
            radius: 2
            color: sheet.Material.hintTextColor
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            implicitHeight: 56
            Label {
                objectName: "sheetTitle"
                Layout.fillWidth: true
                Layout.leftMargin: 8
                text: sheet.title
                font.pixelSize: 22
            }
            // spacedChildren: 4 between the actions, 8 after the last.
            Row { id: bottomActions; spacing: 4; rightPadding: 8 }
        }
        Item {
            id: bottomBody
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: sheet.body ? sheet.body.implicitHeight : 0
        }
    }

    CommonScaffold {
        id: pageFrame
        visible: sheet.type !== SheetType.bottomSheet
        anchors.fill: parent
        title: sheet.title
        onBack: sheet.onBack
    }

    // One body and one set of actions, placed where this type shows them.
    function place() {
        const bottom = type === SheetType.bottomSheet
        if (body) {
            body.parent = bottom ? bottomBody : pageFrame.panelItem
            body.anchors.fill = body.parent
        }
        if (bottom)
            bottomActions.children = actions
        else
            pageFrame.actions = actions
    }
    onTypeChanged: place()
    onBodyChanged: place()
    onActionsChanged: place()
    Component.onCompleted: place()
}
