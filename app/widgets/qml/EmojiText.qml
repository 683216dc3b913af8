import QtQuick
import Tarvix.Widgets

// A text whose emoji runs are drawn in the emoji fonts the app ships
// (flags included), the rest in its style. With maxLines the box ends after
// that many lines. overflow: "clip" or "ellipsis"; a text with emoji is
// rich text, which Qt 6.4 never elides: it is clipped.
Item {
    id: root

    property string text
    property font style: AppTheme.bodyMedium
    property color color: WidgetPalette.onSurface
    property int maxLines: 0  // 0: no limit
    property string overflow: "clip"
    readonly property alias label: label
    readonly property bool hasEmoji: EmojiRuns.hasEmoji(text)

    implicitWidth: label.implicitWidth
    implicitHeight: maxLines > 0 && hasEmoji ? Math.min(label.implicitHeight,
                                            EmojiRuns.linesHeight(text, style, label.width, maxLines))
                                 : label.implicitHeight
    clip: true

    Text {
        id: label
        width: root.width > 0 ? root.width : implicitWidth
        textFormat: root.hasEmoji ? Text.RichText : Text.PlainText
        text: root.hasEmoji ? EmojiRuns.richText(root.text) : root.text
        font: root.style
        color: root.color
        wrapMode: Text.Wrap
        maximumLineCount: root.maxLines > 0 ? root.maxLines : 2147483647
        elide: root.overflow === "ellipsis" ? Text.ElideRight : Text.ElideNone
    }
}
