import QtQuick
import QtTest
import Tarvix.Widgets

// The helpers as QML sees them: toolbar entries for a Repeater and the
// data-URL bytes.
TestCase {
    name: "ViewHelpers"

    function test_spacedChildren() {
        compare(ViewHelpers.spacedChildren([]), [{ gap: 8 }])
        compare(ViewHelpers.spacedChildren(["a", "b", "c"]),
                [{ view: "a" }, { gap: 4 }, { view: "b" }, { gap: 4 }, { view: "c" }, { gap: 8 }])
    }

    function test_decodeDataUrl() {
        const bytes = ViewHelpers.decodeDataUrl("data:text/plain;base64,YWJj")
        compare(bytes.byteLength, 3)
        compare(new Uint8Array(bytes)[2], 99)
        compare(ViewHelpers.decodeDataUrl("data:text/plain;base64,"), undefined)
    }
}
