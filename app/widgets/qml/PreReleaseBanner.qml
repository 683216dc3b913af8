import QtQuick
import Tarvix.Widgets
import Tarvix.L10n

// The child as it is, with a "PRE" corner ribbon at the top end while the
// build is a pre-release (GlobalState's isPreRelease); otherwise nothing
// is drawn over it at all.
Item {
    id: root

    default property alias child: holder.data
    property bool isPreRelease: SharedViews.isPreRelease
    readonly property var geometry: SharedViews.preReleaseBanner(width, LayoutMirroring.enabled)
    readonly property alias banner: ribbonLoader.item

    Item {
        id: holder
        anchors.fill: parent
    }

    Loader {
        id: ribbonLoader
        active: root.isPreRelease
        anchors.fill: parent
        sourceComponent: Item {
            objectName: "preReleaseRibbon"
            clip: true
            // Turned about the corner.
            Item {
                x: root.geometry.originX
                rotation: root.geometry.rotation
                transformOrigin: Item.TopLeft
                // The shadow: two soft bands under the ribbon (no blur in Qt Quick 6.4).
                Repeater {
                    model: 3
                    Rectangle {
                        required property int index
                        readonly property real reach: (index + 1) * root.geometry.shadowBlur / 3
                        x: root.geometry.x - reach
                        y: root.geometry.y - reach
                        width: root.geometry.width + 2 * reach
                        height: root.geometry.height + 2 * reach
                        radius: reach
                        color: Qt.rgba(0, 0, 0, root.geometry.shadow.a / 6)
                    }
                }
                Rectangle {
                    objectName: "preReleaseRibbonStrip"
                    x: root.geometry.x
                    y: root.geometry.y
                    width: root.geometry.width
                    height: root.geometry.height
                    color: root.geometry.colour
                    Text {
                        anchors.centerIn: parent
                        text: L10n.preReleaseBanner
                        color: root.geometry.textColour
                        font.pixelSize: root.geometry.fontSize
                        font.weight: Font.Black
                        lineHeight: 1.0
                    }
                }
            }
        }
    }
}
