// Wraps content that handles back itself: back and close requests are
// ignored from its first frame until it goes.
import QtQuick
import Tarvix.Shell

Item {
    id: scope
    required property HomeNavigation navigation
    default property alias content: holder.data
    Item { id: holder; anchors.fill: parent }
    Component.onCompleted: Qt.callLater(() => scope.navigation.setBackBlock(true))
    Component.onDestruction: scope.navigation.setBackBlock(false)
}
