// Adds one rule or changes one: the type (picked from a list), the
// content, the target and, for the IP types, the "src" and "no-resolve"
// cards; Confirm (or Enter in the content) closes with the rule
// {id, value, order}, a tap beside it with nothing.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

CommonDialog {
    id: dialog
    objectName: "ruleDialog"
    // The rule being edited ({id, value, order}) or null to add one.
    property var rule: null
    readonly property alias form: fields
    property string contentMessage
    property string targetMessage
    title: rule ? L10n.editRule : L10n.addRule

    RuleDialogController { id: logic }
    Component { id: typeList; OptionsDialog {} }

    function pickRuleType() {
        const route = Routes.showCommonDialog(function () {
            return typeList.createObject(null, { title: L10n.ruleName, options: fields.form.ruleTypeOptions,
                                                 value: fields.form.ruleType })
        })
        if (route)
            route.then(function (chosen) {
                if (typeof chosen === "string" && chosen.length > 0)
                    fields.form.ruleType = chosen
            })
        return route
    }

    function submitRuleForm() {
        const f = fields.form
        const made = logic.submit(f.ruleType, f.content, f.target, f.src, f.noResolve, dialog.rule)
        dialog.contentMessage = made.contentMessage
        dialog.targetMessage = made.targetMessage
        if (made.rule !== undefined)
            dialog.pop(made.rule)
    }

    Column {
        width: dialog.boxWidth
        RuleDialogForm {
            id: fields
            width: parent.width
            rule: dialog.rule
            onRuleTypePressed: dialog.pickRuleType()
        }
        Connections {
            target: fields.contentField
            function onAccepted() { dialog.submitRuleForm() }
        }
        Label {
            objectName: "ruleContentMessage"
            visible: text.length > 0
            text: dialog.contentMessage
            color: Material.color(Material.Red)
            font.pixelSize: 12
        }
        Label {
            objectName: "ruleTargetMessage"
            visible: text.length > 0
            text: dialog.targetMessage
            color: Material.color(Material.Red)
            font.pixelSize: 12
        }
        Item { width: 1; height: 20 }
    }

    actions: [
        Button {
            objectName: "ruleConfirmButton"
            text: L10n.confirm
            flat: true
            onClicked: dialog.submitRuleForm()
        }
    ]
}
