// A card offered in the add sheet, with a round plus button over its top
// right corner reaching 8 beyond the card.
import QtQuick
import QtQuick.Controls.Material

Item {
    id: addable
    default property alias child: holder.data
    signal add()
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
    }
    RoundButton {
        objectName: "addCard"
        x: parent.width - width + 8
        y: -8
        width: 32
        height: 32
        padding: 0
        highlighted: true
        text: "+"
        font.pixelSize: 20
        onClicked: addable.add()
    }
}
