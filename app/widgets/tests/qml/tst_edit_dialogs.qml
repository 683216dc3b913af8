import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Widgets

// The edit dialogs' cases as one table: each row opens a dialog, sets its
// fields, presses one button and says whether the dialog stays, what it
// returned and which buttons and messages show.
Item {
    id: window
    width: 720
    height: 720

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: Item {}
        Component.onCompleted: Routes.navigatorKey = root
    }

    Component { id: textDialog; TextEditDialog { title: "Text" } }
    Component { id: urlDialog; UrlEditDialog { title: "URL" } }
    Component { id: keyValueDialog; KeyValueEditDialog { title: "Pair" } }

    TestCase {
        name: "EditDialogs"
        when: windowShown

        function cleanup() {
            for (let i = 0; i < 8 && root.currentRoute; ++i) {
                root.pop(undefined)
                tryVerify(function () { return Routes.openRoutes.length === 0 }, 1000)
            }
        }

        function refuseAll(text) { return "refused: " + text }
        function needsScheme(text) { return text.indexOf("://") > 0 ? undefined : "no scheme" }

        function shownButtons(dialog) {
            const row = findChild(dialog, "commonDialogActions")
            const shown = []
            for (let i = 0; i < row.children.length; ++i)
                if (row.children[i].visible)
                    shown.push(row.children[i].objectName)
            return shown
        }

        function test_dialogs_data() {
            return [
                { tag: "text: no Reset while the text equals the reset value", dialog: textDialog,
                  props: { value: "a", resetValue: "a" }, edits: {}, press: "submitButton",
                  buttons: ["submitButton"], stays: false, result: "a" },
                { tag: "text: Reset while it differs returns the reset value unchecked", dialog: textDialog,
                  props: { value: "a", resetValue: "bad", validator: refuseAll }, edits: { field: "changed" },
                  press: "resetButton", buttons: ["resetButton", "submitButton"], stays: false, result: "bad" },
                { tag: "text: a refusing validator keeps the dialog open", dialog: textDialog,
                  props: { value: "example.org", validator: needsScheme }, edits: {}, press: "submitButton",
                  buttons: ["submitButton"], stays: true, messages: { field: "no scheme" } },
                { tag: "text: an accepted text is returned", dialog: textDialog,
                  props: { value: "", validator: needsScheme }, edits: { field: "https://x" }, press: "submitButton",
                  buttons: ["submitButton"], stays: false, result: "https://x" },
                { tag: "url: an emptied field does nothing on Submit", dialog: urlDialog,
                  props: { value: "https://a", defaultValue: "https://d" }, edits: { field: "" }, press: "submitButton",
                  buttons: ["resetButton", "submitButton"], stays: true },
                { tag: "url: Reset returns the default", dialog: urlDialog,
                  props: { value: "https://a", defaultValue: "https://d" }, edits: {}, press: "resetButton",
                  buttons: ["resetButton", "submitButton"], stays: false, result: "https://d" },
                { tag: "url: no Reset at the default, Submit returns the text", dialog: urlDialog,
                  props: { value: "https://d", defaultValue: "https://d" }, edits: {}, press: "submitButton",
                  buttons: ["submitButton"], stays: false, result: "https://d" },
                { tag: "url: no default, no Reset", dialog: urlDialog,
                  props: { value: "ftp://f" }, edits: {}, press: "submitButton",
                  buttons: ["submitButton"], stays: false, result: "ftp://f" },
                { tag: "key-value: without a key field a plain text", dialog: keyValueDialog,
                  props: { valueField: { label: "Address", value: "v" } }, edits: {}, press: "confirmButton",
                  buttons: ["confirmButton"], stays: false, result: "v" },
                { tag: "key-value: an empty key is refused as \"Key\"", dialog: keyValueDialog,
                  props: { keyField: { label: "Name", value: "" }, valueField: { label: "Address", value: "v" } },
                  edits: {}, press: "confirmButton", buttons: ["confirmButton"], stays: true,
                  messages: { keyInput: "Key cannot be empty", valueInput: "" } },
                { tag: "key-value: an emptied value is refused as \"Value\" whatever its label", dialog: keyValueDialog,
                  props: { valueField: { label: "Address", value: "v" } }, edits: { valueInput: "" },
                  press: "confirmButton", buttons: ["confirmButton"], stays: true,
                  messages: { valueInput: "Value cannot be empty" } },
                { tag: "key-value: the field's validator speaks first", dialog: keyValueDialog,
                  props: { keyField: { label: "Name", value: "", validator: refuseAll }, valueField: { value: "v" } },
                  edits: {}, press: "confirmButton", buttons: ["confirmButton"], stays: true,
                  messages: { keyInput: "refused: " } },
                { tag: "key-value: a pair", dialog: keyValueDialog,
                  props: { keyField: { label: "Name", value: "k" }, valueField: { value: "v" } },
                  edits: { valueInput: "w" }, press: "confirmButton", buttons: ["confirmButton"], stays: false,
                  result: ["k", "w"] },
            ]
        }

        function test_dialogs(data) {
            const route = Routes.showCommonDialog(function () {
                return data.dialog.createObject(null, data.props)
            }, true)
            tryCompare(route.popup, "opened", true, 1000)
            const dialog = route.content
            for (const name in data.edits)
                dialog[name].text = data.edits[name]
            compare(shownButtons(dialog), data.buttons)
            mouseClick(findChild(dialog, data.press))
            if (data.stays) {
                compare(route.done, false)
                compare(root.currentRoute, route)
            } else {
                tryCompare(route, "done", true, 1000)
                compare(route.result, data.result)
            }
            for (const field in data.messages || {}) {
                compare(dialog[field].message, data.messages[field], field)
                compare(findChild(dialog[field], "editFieldMessage").visible, data.messages[field].length > 0)
            }
        }

        function test_dismissedGivesNothing() {
            const route = Routes.showCommonDialog(function () {
                return textDialog.createObject(null, { value: "a" })
            }, true)
            tryCompare(route.popup, "opened", true, 1000)
            mouseClick(window, 5, 5)
            tryCompare(route, "done", true, 1000)
            compare(route.result, undefined)
        }
    }
}
