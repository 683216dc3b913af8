import QtQuick
import QtTest
import Tarvix.L10n
import Tarvix.Widgets

// The empty state as a page shows it: the message under its illustration
// at 37.5 % of the height; a theme change recolours the picture from the
// asset text already read; emoji runs and group icons as QML sees them.
TestCase {
    id: testCase
    name: "EmptyState"
    width: 400
    height: 600
    visible: true
    when: windowShown

    Component {
        id: emptyPage
        Item {
            width: 400
            height: 600
            property alias status: status
            NullStatus {
                id: status
                label: L10n.noData
                illustration: Component { EmptyIllustration { kind: "log" } }
            }
        }
    }
    Component {
        id: emoji
        EmojiText { text: "🇯🇵 Tokyo" }
    }
    Component {
        id: groupIcon
        GroupIconImage { size: 32 }
    }

    function cleanup() {
        AppTheme.dark = false
    }


    function test_showsItsMessage() {
        const page = createTemporaryObject(emptyPage, testCase)
        const label = page.status.labelItem
        waitForRendering(page)
        compare(label.text, "No data")
        verify(label.visible && label.width > 0 && label.height > 0)
        compare(label.font.bold, true)
        fuzzyCompare(label.color.a, 204 / 255, 0.01)
        const column = label.parent
        compare(column.y, Math.round((600 - column.height) * 0.375))
        compare(column.height, 200 + 16 + label.height)
    }

    function test_themeChangeRecoloursWithoutReading() {
        const page = createTemporaryObject(emptyPage, testCase)
        const picture = page.status.labelItem.parent.children[0].item
        verify(picture !== null)
        const path = "assets/images/empty/log.svg"
        tryCompare(picture.svg, "status", "ready")
        const loads = Illustrations.assetLoads(path)
        compare(loads, 1)
        verify(picture.svg.svgText.indexOf("#faf9fd") >= 0)  // the light surface
        // Inside the log page: the surface colour (the window's grab: an
        // item's own grab is blank offscreen).
        waitForRendering(picture)
        const at = picture.mapToItem(testCase, 70, 150)
        let shot = grabImage(testCase)
        const light = shot.pixel(at.x, at.y)
        verify(Qt.colorEqual(light, "#faf9fd"), light)

        AppTheme.dark = true
        verify(picture.svg.svgText.indexOf("#121316") >= 0)  // the dark surface
        verify(picture.svg.svgText.indexOf("#faf9fd") < 0)
        compare(Illustrations.assetLoads(path), loads)
        waitForRendering(picture)
        shot = grabImage(testCase)
        verify(Qt.colorEqual(shot.pixel(at.x, at.y), "#121316"), shot.pixel(at.x, at.y))
    }

    function test_emojiText() {
        const text = createTemporaryObject(emoji, testCase)
        compare(EmojiRuns.runs("🇯🇵 Tokyo"), [{ text: "🇯🇵", emoji: true }, { text: " Tokyo", emoji: false }])
        compare(EmojiRuns.runs(""), [])
        verify(text.label.text.indexOf("font-family:'Twemoji','TwemojiCountryFlags'") > 0)
        compare(EmojiRuns.emojiFamilies, ["Twemoji", "TwemojiCountryFlags"])
        verify(text.implicitWidth > 0)
    }

    function test_emojiTextMaxLines() {
        const one = createTemporaryObject(emoji, testCase, { text: "🇯🇵 Tokyo" })
        const many = createTemporaryObject(emoji, testCase,
                                           { text: "🇯🇵 Tokyo Osaka Nagoya Sapporo Fukuoka Kobe Kyoto", width: 80 })
        const all = many.implicitHeight
        many.maxLines = 2
        verify(many.implicitHeight < all, many.implicitHeight + " of " + all)
        verify(many.implicitHeight >= one.implicitHeight + 10, many.implicitHeight)
        verify(many.implicitHeight <= 2 * one.implicitHeight + 1, many.implicitHeight)
        // Without emoji: plain text, elided.
        const plain = createTemporaryObject(emoji, testCase,
                                            { text: "Tokyo Osaka Nagoya Sapporo", width: 60, maxLines: 1,
                                              overflow: "ellipsis" })
        compare(plain.hasEmoji, false)
        compare(plain.label.textFormat, Text.PlainText)
        verify(plain.label.truncated)
    }

    function test_groupIcon() {
        const icon = createTemporaryObject(groupIcon, testCase)
        compare(icon.width, 32)
        compare(icon.shown, "placeholder")
        icon.icon = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="
        compare(icon.shown, "bitmap")
        icon.icon = ""
        compare(icon.shown, "placeholder")
    }
}
