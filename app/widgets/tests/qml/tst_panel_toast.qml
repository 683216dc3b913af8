import QtQuick
import QtTest
import Tarvix.Widgets

// The panel toast card: its place and shape, the colours by type, the
// message, and one close() per tap, on the card or on its close mark.
TestCase {
    id: testCase
    name: "PanelToastCard"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Component {
        id: toast
        PanelToastCard {
            width: 400
            property int closes: 0
            onClose: closes++
        }
    }

    function test_placeAndShape() {
        const t = createTemporaryObject(toast, testCase, { message: "Saved", type: "success" })
        compare(t.card.x, 20)
        compare(t.card.y, 36)
        compare(t.card.width, 360)
        compare(t.card.radius, 16)
        compare(t.card.border.width, 1.5)
        compare(t.messageText.text, "Saved")
        compare(t.messageText.font.pixelSize, 14)
        compare(t.messageText.font.weight, Font.Medium)
        t.safeAreaTop = 24
        compare(t.card.y, 60)
    }

    function test_colours_data() {
        return [{ tag: "success", type: "success", accent: "#22c55e" },
                { tag: "error", type: "error", accent: "#ef4444" },
                { tag: "other", type: "info", accent: "#22c55e" }]
    }
    function test_colours(data) {
        const t = createTemporaryObject(toast, testCase, { message: "m", type: data.type })
        compare(String(t.colours.accent), data.accent)
        compare(t.isError, data.type === "error")
        verify(Qt.colorEqual(findChild(t, "statusIcon").border.color, data.accent))
        // The light theme's background: white at 97 %.
        verify(Qt.colorEqual(t.card.color, Qt.rgba(1, 1, 1, 247 / 255)))
    }

    // A message that looks like markup shows as written.
    function test_markupShowsAsText() {
        const plain = createTemporaryObject(toast, testCase, { message: "xxxxxxxx" })
        const tagged = createTemporaryObject(toast, testCase, { message: "<b>x</b>" })
        verify(tagged.messageText.contentWidth > 0.6 * plain.messageText.contentWidth,
               tagged.messageText.contentWidth + " vs " + plain.messageText.contentWidth)
    }

    function test_taps() {
        const t = createTemporaryObject(toast, testCase, { message: "A long message that wraps over more than one line of the card" })
        verify(t.messageText.lineCount > 1)
        mouseClick(t.card, 100, t.card.height / 2)
        compare(t.closes, 1)
        const mark = findChild(t, "closeIcon")
        mouseClick(mark, 9, 9)
        compare(t.closes, 2)
    }
}
