import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Pages.Actions
import Tarvix.Widgets

// The actions' dialogs on a root navigator: a confirmation's yes and no,
// the text dialog's check through its sink and its answer, the key-value
// dialog's pair, the failures rows.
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

    ActionDialogs { id: dialogs }

    QtObject {
        id: sink
        property var answers: []
        property var checked: []
        function check(field, text) {
            checked = checked.concat([field + ":" + text])
            return text === "taken" ? "Current Name already exists" : ""
        }
        function answer(v) { answers = answers.concat([v]) }
    }

    TestCase {
        name: "ActionDialogs"
        when: windowShown

        function init() {
            sink.answers = []
            sink.checked = []
        }
        function cleanup() {
            for (let i = 0; i < 8 && root.currentRoute; ++i) {
                root.pop(undefined)
                wait(100)
            }
            tryCompare(Routes, "openRoutes", [])
        }

        function test_confirm_data() {
            return [
                { tag: "yes", press: "confirmButton", answer: true },
                { tag: "no", press: "cancelButton", answer: false },
            ]
        }
        function test_confirm(data) {
            const route = dialogs.confirm("Make sure to reset", sink)
            compare(findChild(route.content, "commonDialogTitle").text, "tip")
            tryVerify(function () { return route.popup.opened })
            mouseClick(findChild(route.content, data.press))
            tryCompare(sink, "answers", [data.answer])
        }

        function test_text_dialog_checks_through_the_sink() {
            const route = dialogs.editText({ title: "Save", value: "", hint: "Please enter a script name" }, sink)
            tryVerify(function () { return route.popup.opened })
            const dialog = route.content
            compare(dialog.title, "Save")
            compare(dialog.hintText, "Please enter a script name")
            dialog.field.text = "taken"
            dialog.submit()
            verify(sink.checked.indexOf("0:taken") >= 0)
            compare(findChild(dialog, "editFieldMessage").text, "Current Name already exists")
            compare(route.done, false)
            dialog.field.text = "mine"
            dialog.submit()
            tryCompare(sink, "answers", ["mine"])
        }

        function test_key_value_dialog_gives_the_pair() {
            const route = dialogs.editKeyValue({ title: "Edit", hasKey: true, keyLabel: "Key", key: "k1",
                                                 valueLabel: "Value", value: "v1" }, sink)
            tryVerify(function () { return route.popup.opened })
            const dialog = route.content
            compare(dialog.keyInput.text, "k1")
            dialog.keyInput.text = "taken"
            dialog.confirm()
            verify(sink.checked.indexOf("1:taken") >= 0)
            compare(route.done, false)
            dialog.keyInput.text = "k2"
            dialog.confirm()
            tryCompare(sink, "answers", [["k2", "v1"]])
        }

        function test_failures_rows_in_order() {
            const route = dialogs.showFailures([["broken", "500"], ["missing", "404"]])
            compare(findChild(route.content, "failuresList").count, 2)
        }
    }
}
