// A proxy card's description line: the proxy's description text, small,
// on one line, cut with an ellipsis.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

Label {
    property string desc
    text: desc
    font: AppTheme.bodySmall
    color: WidgetPalette.onSurfaceVariant
    elide: Text.ElideRight
    maximumLineCount: 1
    wrapMode: Text.NoWrap
}
