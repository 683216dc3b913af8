// A page until the pages themselves land: its title, and an inner
// navigator that back pops first.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n

Item {
    id: page
    property string label
    property alias innerNavigator: inner
    objectName: "page_" + label

    StackView {
        id: inner
        objectName: "innerNavigator_" + page.label
        anchors.fill: parent
        initialItem: Item {
            Label {
                anchors.centerIn: parent
                text: L10n.message(page.label)
                font.pixelSize: 28
            }
        }
    }
}
