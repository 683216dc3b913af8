// Icon buttons within: icon 40 x ((s - 1) x 0.5 + 1) at the text scale s,
// horizontal padding 4, none vertical, a shrink-wrapped tap target.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

CompactButtonScope {
    objectName: "compactIconButtonScope"
    style: CompactButtons.icon(AppTheme.textScale)
    matches: function (button) {
        return button.display === AbstractButton.IconOnly || (button.text === "" && (String(button.icon.source) !== "" || button.icon.name !== ""))
    }
}
