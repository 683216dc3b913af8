import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Widgets

// The popup box and its menu: where the popup goes from the box (and at the
// right edge), a disabled entry, and a sub-entry that closes the popup
// before its action runs.
Item {
    id: window
    width: 720
    height: 720

    property var log: []

    Component {
        id: menuBox
        CommonPopupBox {
            width: 40
            height: 40
            targetBuilder: Component {
                Button {
                    objectName: "target"
                    property Item popupBox
                    onClicked: popupBox.open()
                }
            }
            popup: Component {
                CommonPopupMenu {
                    items: [
                        { label: "Disabled" },
                        { label: "Plain", onPressed: function () { window.log.push("plain:" + menuOpen()) } },
                        { label: "Hide", onPressed: function () { window.current.visible = false } },
                        { label: "More", subItems: [
                            { label: "Deep", danger: true,
                              onPressed: function () { window.log.push("deep:" + menuOpen()) } }] }
                    ]
                }
            }
        }
    }

    property Item current: null
    // Whether the popup is still fully open (false once it is closing).
    function menuOpen() { return current.route.opened }

    TestCase {
        name: "PopupBox"
        when: windowShown

        function openAt(x, y, offset) {
            window.log = []
            const box = createTemporaryObject(menuBox, window, { x: x, y: y })
            window.current = box
            if (offset) box.open(offset)
            else mouseClick(findChild(box, "target"))
            tryCompare(box.route, "opened", true, 1000)
            return box
        }
        function entry(box, label) {
            const list = box.route.content.list
            const rows = []
            function walk(item) {
                for (let i = 0; i < item.children.length; ++i) {
                    const c = item.children[i]
                    if (c.objectName === "popupEntry" && c.label === label && c.visible) rows.push(c)
                    walk(c)
                }
            }
            walk(list)
            return rows[0]
        }

        function test_placement_data() {
            return [
                { tag: "from the box's corner", x: 300, y: 300, offset: null, right: 300 + 48, top: 300 - 8 },
                { tag: "with an offset", x: 300, y: 300, offset: Qt.point(0, 20), right: 300 + 48, top: 300 + 20 - 8 },
                { tag: "at the right edge: 16 clear", x: 700, y: 300, offset: null, right: 720 - 16, top: 300 - 8 },
            ]
        }
        function test_placement(data) {
            const box = openAt(data.x, data.y, data.offset)
            const popup = box.route
            compare(popup.x + popup.width, data.right)
            compare(popup.y, data.top)
            compare(box.isOpen, true)
            popup.close()
            tryCompare(box, "isOpen", false, 1000)
        }

        function test_disabledEntryDoesNothing() {
            const box = openAt(300, 300)
            const row = entry(box, "Disabled")
            verify(row.children[0].children[1].opacity < 0.31)  // its label at alpha 77
            mouseClick(row)
            compare(box.route.opened, true)
            compare(box.isOpen, true)
            compare(window.log, [])
            mouseClick(entry(box, "Plain"))
            compare(window.log, ["plain:false"])  // closed first, then the action
            tryCompare(box.route, "visible", false, 1000)
        }

        function test_subEntryClosesThenRuns() {
            const box = openAt(300, 300)
            mouseClick(entry(box, "More"))
            compare(box.route.content.list.showSubmenu, true)
            compare(box.isOpen, true)
            tryVerify(function () { return entry(box, "Deep") !== undefined }, 1000)
            mouseClick(entry(box, "Deep"))
            compare(window.log, ["deep:false"])
            tryCompare(box.route, "visible", false, 1000)
        }

        // A card hides its menu button while the entry's work runs (a sync
        // shows a spinner there) and shows it again after: the button opens
        // the menu again.
        function test_reopensAfterTheBoxWasHidden() {
            const box = openAt(300, 300)
            mouseClick(entry(box, "Hide"))
            compare(box.visible, false)
            wait(400)
            box.visible = true
            mouseClick(findChild(box, "target"))
            tryCompare(box.route, "opened", true, 1000)
            verify(box.route.content !== null)
        }
    }
}
