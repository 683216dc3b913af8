import QtQuick
import Tarvix.Widgets

// The frame between the app's root and its pages: the pages (the frame's
// children) fill the window below a 40-high strip kept free for the title
// bar, and the title bar (a Component) lies over that strip, full width.
Item {
    id: frame

    default property alias child: content.data
    property Component titleBar
    readonly property real titleBarHeight: SharedViews.titleBarHeight
    readonly property alias content: content
    readonly property alias titleBarItem: bar.item

    Item {
        id: content
        objectName: "windowFrameContent"
        anchors.fill: parent
        anchors.topMargin: frame.titleBarHeight
    }

    Loader {
        id: bar
        objectName: "windowFrameTitleBar"
        z: 1
        width: frame.width
        height: frame.titleBarHeight
        sourceComponent: frame.titleBar
    }
}
