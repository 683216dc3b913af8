import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets

// The C++ screen of the actions on real dialogs: a confirmation's answer,
// the name dialog refusing the taken name through the C++ check, the
// key-value pair, a dismissed dialog as none, the failures rows.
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

    TestCase {
        name: "RoutesActionUi"
        when: windowShown

        function cleanup() {
            for (let i = 0; i < 8 && root.currentRoute; ++i) {
                root.pop(undefined)
                wait(100)
            }
            tryCompare(Routes, "openRoutes", [])
        }
        function topRoute() { return Routes.openRoutes[Routes.openRoutes.length - 1] }
        function opened() {
            tryVerify(function () { return Routes.openRoutes.length > 0 && topRoute().popup.opened })
            return topRoute().content
        }

        function test_answers() {
            const start = ActionUiProbe.answers.length
            ActionUiProbe.confirm("Make sure to reset")
            let dialog = opened()
            compare(findChild(dialog, "commonDialogTitle").text, "tip")
            mouseClick(findChild(dialog, "confirmButton"))
            tryCompare(ActionUiProbe, "answers", ActionUiProbe.answers.slice(0, start).concat(["yes"]))
            tryCompare(Routes, "openRoutes", [])

            ActionUiProbe.editName("B")
            dialog = opened()
            dialog.field.text = "B"
            dialog.submit()
            compare(findChild(dialog, "editFieldMessage").text, "taken")
            dialog.field.text = "C"
            dialog.submit()
            tryCompare(ActionUiProbe, "answers", ActionUiProbe.answers.slice(0, start).concat(["yes", "C"]))
            tryCompare(Routes, "openRoutes", [])

            ActionUiProbe.editPair()
            dialog = opened()
            dialog.valueInput.text = "w"
            dialog.confirm()
            tryCompare(ActionUiProbe, "answers", ActionUiProbe.answers.slice(0, start).concat(["yes", "C", "k=w"]))
            tryCompare(Routes, "openRoutes", [])

            ActionUiProbe.editName("B")
            opened()
            root.pop(undefined)
            tryCompare(ActionUiProbe, "answers",
                       ActionUiProbe.answers.slice(0, start).concat(["yes", "C", "k=w", "none"]))
        }

        function test_without_a_navigator_a_question_counts_as_no() {
            const before = ActionUiProbe.answers.length
            Routes.navigatorKey = null
            ignoreWarning(new RegExp(".*"))
            ActionUiProbe.confirm("Make sure to reset")
            Routes.navigatorKey = root
            compare(ActionUiProbe.answers.length, before + 1)
            compare(ActionUiProbe.answers[before], "no")
        }

        function test_failures() {
            ActionUiProbe.failures()
            const dialog = opened()
            compare(findChild(dialog, "failuresList").count, 2)
        }
    }
}
