import QtQuick
import Tarvix.Widgets

// A kind's illustration (log, proxy, data, profile, script, rule,
// connection): its themed SVG over its rounded star, 200 x 200.
Item {
    id: root

    property string kind: "data"
    readonly property var shape: Illustrations.kind(kind)
    readonly property alias svg: svg

    implicitWidth: 200
    implicitHeight: 200

    StarBackdrop {
        anchors.fill: parent
        points: root.shape.points || 5
        innerRadiusRatio: root.shape.innerRadiusRatio || 0
        pointRounding: root.shape.pointRounding || 0
        valleyRounding: root.shape.valleyRounding || 0
        starRotation: root.shape.rotation || 0
        squash: root.shape.squash || 0
        color: root.shape.primaryContainerFill ? Illustrations.primaryContainer : Illustrations.secondaryContainer
    }
    ThemedSvg {
        id: svg
        anchors.fill: parent
        assetPath: root.shape.asset || ""
        secondaryContainer: Illustrations.secondaryContainer
        primary: WidgetPalette.primary
        surface: WidgetPalette.surface
        outlineVariant: WidgetPalette.outlineVariant
    }
}
