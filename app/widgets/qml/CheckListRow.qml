import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

// A list row for the selectable cards: title, optional subtitle and a round
// check box at the end; a change of the box emits selectToggle().
Item {
    id: row

    property Component title
    property Component subtitle
    property bool isSelected: false
    property real horizontalPadding: 16
    property real minVerticalPadding: 8
    property real minHeight: subtitle ? 72 : 56
    signal selectToggle()
    readonly property alias checkbox: box

    implicitWidth: layout.implicitWidth + 2 * horizontalPadding
    implicitHeight: Math.max(minHeight, layout.implicitHeight + 2 * minVerticalPadding)

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: row.horizontalPadding
        anchors.rightMargin: row.horizontalPadding
        anchors.topMargin: row.minVerticalPadding
        anchors.bottomMargin: row.minVerticalPadding
        spacing: 16
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            Loader {
                sourceComponent: row.title
                Layout.fillWidth: true
            }
            Loader {
                active: !!row.subtitle
                visible: active
                sourceComponent: row.subtitle
                Layout.fillWidth: true
            }
        }
        CircleCheckbox {
            id: box
            objectName: "selectCheckbox"
            value: row.isSelected
            Layout.alignment: Qt.AlignVCenter
            onChanged: row.selectToggle()
        }
    }
}
