// Text buttons within: horizontal padding 8, none vertical, a
// shrink-wrapped tap target.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

CompactButtonScope {
    objectName: "compactTextButtonScope"
    style: CompactButtons.text()
    matches: function (button) { return button.flat && button.display !== AbstractButton.IconOnly && button.text !== "" }
}
