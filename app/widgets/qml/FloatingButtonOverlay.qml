// A body with its floating button pinned to the bottom-right corner,
// 16 from the edges.
import QtQuick

Item {
    id: overlay
    property Item content
    property Item button

    onContentChanged: if (content) { content.parent = overlay; content.anchors.centerIn = overlay }
    onButtonChanged: if (button) {
        button.parent = overlay
        button.z = 1
        button.anchors.right = overlay.right
        button.anchors.bottom = overlay.bottom
        button.anchors.margins = 16
    }
}
