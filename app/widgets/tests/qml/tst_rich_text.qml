import QtQuick
import QtTest
import Tarvix.Widgets

// RichContentText as pages use it: the format it picked, its recognisers
// (none at creation, made anew by each plain rendering), a tap on a link
// (the recogniser's text, full stop left out), selection by format, and a
// height that grows with the content.
TestCase {
    id: testCase
    name: "RichContentText"
    width: 400
    height: 400
    visible: true
    when: windowShown

    Component {
        id: rich
        RichContentText {
            width: 380
            Component.onCompleted: model.opensBrowser = false
        }
    }
    SignalSpy { id: opened; signalName: "linkOpened" }

    function test_creation() {
        const r = createTemporaryObject(rich, testCase)
        compare(r.format, "plain")
        compare(r.linkRecognizers, [])
        compare(r.textEdit.readOnly, true)
    }

    function test_format_data() {
        return [{ tag: "html", text: "<P>Hello</P>", format: "html", selectable: false },
                { tag: "markdown", text: "# Notice\n\n- one\n- two", format: "markdown", selectable: true },
                { tag: "plain", text: "Hello there", format: "plain", selectable: true }]
    }
    function test_format(data) {
        const r = createTemporaryObject(rich, testCase, { text: data.text })
        compare(r.format, data.format)
        compare(r.textEdit.selectByMouse, data.selectable)
        verify(r.height > 0)
    }

    function test_linkTap() {
        const r = createTemporaryObject(rich, testCase, { text: "Visit www.example.com. now" })
        compare(r.linkRecognizers, ["www.example.com"])
        opened.clear()
        opened.target = r.model
        // On the link, then on the full stop after it.
        let at = r.textEdit.positionToRectangle(9)
        mouseClick(r.textEdit, at.x + at.width / 2, at.y + at.height / 2)
        compare(opened.count, 1)
        compare(opened.signalArguments[0][0], "www.example.com")
        at = r.textEdit.positionToRectangle(21)
        mouseClick(r.textEdit, at.x + at.width / 2, at.y + at.height / 2)
        compare(opened.count, 1)
    }

    function test_recognisersFollowThePlainRendering() {
        const r = createTemporaryObject(rich, testCase, { text: "a https://a.example b" })
        compare(r.linkRecognizers, ["https://a.example"])
        r.text = "http://b.example, www.c.example"
        compare(r.linkRecognizers, ["http://b.example", "www.c.example"])
        r.text = "no links"
        compare(r.linkRecognizers, [])
        r.model.release()
        compare(r.linkRecognizers, [])
    }

    function test_markdownLinkTap() {
        const r = createTemporaryObject(rich, testCase, { text: "see [docs](https://d.example/x) here" })
        compare(r.format, "markdown")
        opened.clear()
        opened.target = r.model
        const at = r.textEdit.positionToRectangle(5)
        mouseClick(r.textEdit, at.x + at.width / 2, at.y + at.height / 2)
        compare(opened.count, 1)
        compare(opened.signalArguments[0][0], "https://d.example/x")
    }

    function test_growsWithContent() {
        const r = createTemporaryObject(rich, testCase, { text: "one line" })
        const one = r.height
        r.text = "one\ntwo\nthree\nfour"
        verify(r.height > 3 * one, r.height + " vs " + one)
        r.text = ""
        verify(r.height <= one)
    }
}
