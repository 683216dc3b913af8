// One key of a combination: the common card, filled, with the key's label;
// tapping it does nothing.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

CommonCard {
    id: chip
    property string label
    type: "filled"
    pressable: false
    radius: 8
    Label {
        leftPadding: 12
        rightPadding: 12
        topPadding: 8
        bottomPadding: 8
        text: chip.label
        font.bold: true
    }
}
