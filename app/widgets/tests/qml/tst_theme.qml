import QtQuick
import QtTest
import Tarvix.Widgets

// AppTheme as the pages see it: the scale rules follow textScale, a new
// scale measures the line heights again, derived colours follow the theme.
TestCase {
    name: "AppTheme"

    function cleanup() {
        AppTheme.textScale = 1.0
        AppTheme.dark = false
        AppTheme.primaryContainer = undefined
    }

    function test_scaleRules_data() {
        return [
            { tag: "0.8", scale: 0.8, up: 144, down: 14.4 },
            { tag: "1.0", scale: 1.0, up: 160, down: 16 },
            { tag: "1.4", scale: 1.4, up: 192, down: 16 },
        ]
    }
    function test_scaleRules(data) {
        AppTheme.textScale = data.scale
        fuzzyCompare(AppTheme.applyTextScale(160), data.up, 1e-9)
        fuzzyCompare(AppTheme.applyTextScaleDown(16), data.down, 1e-9)
    }

    function test_lineHeightsFollowTheScale() {
        const small = AppTheme.bodyMediumHeight
        verify(small > 0)
        AppTheme.textScale = 1.4
        verify(AppTheme.bodyMediumHeight > small)
        verify(AppTheme.titleMediumHeight > 0 && AppTheme.titleSmallHeight > 0
               && AppTheme.bodySmallHeight > 0 && AppTheme.labelSmallHeight > 0)
        compare(AppTheme.bodyMedium.pixelSize, 20)
    }

    function test_colours() {
        AppTheme.primaryContainer = "#64c832"
        compare(AppTheme.darken3PrimaryContainer, Qt.rgba(70 / 255, 140 / 255, 35 / 255, 1))
        AppTheme.dark = true
        verify(AppTheme.darken3PrimaryContainer.hslLightness > 0.5)
        compare(AppTheme.darken("#808080", 0.5), Qt.color("#808080"))
        compare(AppTheme.darken("#808080", 150), Qt.color("#000000"))
        compare(AppTheme.opacity80("#ff0000").a, 204 / 255)
        compare(Math.round(AppTheme.opacity6("#ff0000").a * 255), 15)
        compare(Math.round(AppTheme.opacity38("#ff0000").a * 255), 97)
    }
}
