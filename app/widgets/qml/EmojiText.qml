import QtQuick
import Tarvix.Widgets

// A text whose emoji runs are drawn in the emoji fonts the app ships
// (flags included), the rest in its style. overflow: "clip" or "ellipsis".
Item {
    id: root

    property string text
    property font style: AppTheme.bodyMedium
    property color color: WidgetPalette.onSurface
    property int maxLines: 0  // 0: no limit
    property string overflow: "clip"
    readonly property alias label: label

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    clip: overflow === "clip"

    Text {
        id: label
        width: root.width > 0 ? root.width : implicitWidth
        textFormat: Text.RichText
        text: EmojiRuns.richText(root.text)
        font: root.style
        color: root.color
        wrapMode: root.maxLines > 0 ? Text.Wrap : Text.NoWrap
        maximumLineCount: root.maxLines > 0 ? root.maxLines : 2147483647
        elide: root.overflow === "ellipsis" ? Text.ElideRight : Text.ElideNone
    }
}
