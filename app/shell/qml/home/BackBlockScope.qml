// Wraps content that handles back itself: back and close requests are
// ignored from its first frame until it goes. The block is lifted after
// the frame in which the scope went, not while it is taken apart.
import QtQuick
import Tarvix.Shell
import Tarvix.Widgets

Item {
    id: scope
    required property HomeNavigation navigation
    default property alias content: holder.data
    Item { id: holder; anchors.fill: parent }
    Component.onCompleted: Qt.callLater(() => scope.navigation.setBackBlock(true))
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "BackBlockScope"
        afterRelease: [{ target: scope.navigation, method: "setBackBlock", value: false }]
    }
}
