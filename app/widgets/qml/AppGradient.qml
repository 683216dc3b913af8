// The app's background wash: a linear gradient from the top-left to the
// bottom-right corner, stops 0, 0.5 and 1, of the seed colour composited
// over a base (dark: 25/12/25 % over a deep blue-black, light: 45/8/35 %
// over white). The window's background and every page route draw it.
import QtQuick
import QtQuick.Shapes

Shape {
    id: wash
    property color seed: Qt.rgba(41 / 255, 121 / 255, 255 / 255, 1)
    property bool dark: false
    readonly property color base: dark ? Qt.rgba(11 / 255, 17 / 255, 29 / 255, 1) : "white"

    function stop(alphaDark, alphaLight) {
        return Qt.tint(base, Qt.rgba(seed.r, seed.g, seed.b, dark ? alphaDark : alphaLight))
    }

    ShapePath {
        strokeWidth: -1
        fillGradient: LinearGradient {
            x1: 0; y1: 0
            x2: wash.width; y2: wash.height
            GradientStop { position: 0.0; color: wash.stop(0.25, 0.45) }
            GradientStop { position: 0.5; color: wash.stop(0.12, 0.08) }
            GradientStop { position: 1.0; color: wash.stop(0.25, 0.35) }
        }
        startX: 0; startY: 0
        PathLine { x: wash.width; y: 0 }
        PathLine { x: wash.width; y: wash.height }
        PathLine { x: 0; y: wash.height }
        PathLine { x: 0; y: 0 }
    }
}
