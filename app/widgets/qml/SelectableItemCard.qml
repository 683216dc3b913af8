import QtQuick
import Tarvix.Widgets

// A filled card (radius 18) of one row with a round check box: pressing the
// card is tap(), the box is selectToggle().
Item {
    id: root

    property bool isSelected: false
    property Component title
    signal selectToggle()
    signal tap()
    readonly property alias card: card
    readonly property alias checkbox: row.checkbox

    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 8

    CommonCard {
        id: card
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        type: "filled"
        radius: 18
        isSelected: root.isSelected
        pressable: true
        onPressed: root.tap()

        CheckListRow {
            id: row
            width: card.width
            height: card.height
            title: root.title
            isSelected: root.isSelected
            minVerticalPadding: 12
            minHeight: CardStyle.selectableItemMinHeight(AppTheme.bodyMediumHeight)
            onSelectToggle: root.selectToggle()
        }
    }
}
