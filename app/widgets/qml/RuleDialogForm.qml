// The rule dialog's form: the type (a tonal button that asks for another
// through `ruleTypePressed`), the payload ("Content"), the target (the
// choices DIRECT, REJECT and MATCH, or any typed name) and, for the types
// that carry them, the "src" and "no-resolve" cards. `rule` ({id, value,
// order}, or null to add one) fills it through `form` (RuleForm); a rule
// equal to the last one keeps what the user typed.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Column {
    id: root
    objectName: "ruleDialogForm"

    property alias rule: ruleForm.rule
    readonly property RuleForm form: RuleForm { id: ruleForm }
    readonly property alias contentField: contentField
    readonly property alias targetField: targetField
    signal ruleTypePressed()

    spacing: 0

    // Every fill replaces the fields' whole texts (and their selections).
    function fill() {
        contentField.text = ruleForm.content
        targetField.editText = ruleForm.target
    }
    Connections {
        target: ruleForm
        function onInitCountChanged() { root.fill() }
    }
    Component.onCompleted: fill()

    Button {
        objectName: "ruleTypeButton"
        text: ruleForm.ruleType
        Material.elevation: 0
        Material.background: AppTheme.secondaryContainer.valid ? AppTheme.secondaryContainer
                             : (WidgetPalette.dark ? "#3e4759" : "#dae2f9")
        Material.foreground: WidgetPalette.onSecondaryContainer
        onClicked: root.ruleTypePressed()
    }
    Item { width: 1; height: 24 }
    TextField {
        id: contentField
        objectName: "ruleContentField"
        width: root.width
        placeholderText: L10n.content
        onTextEdited: ruleForm.content = text
    }
    Item { width: 1; height: 24 }
    ComboBox {
        id: targetField
        objectName: "ruleTargetField"
        width: root.width
        editable: true
        model: ruleForm.targetOptions
        textRole: "label"
        valueRole: "value"
        onEditTextChanged: ruleForm.target = editText
        onActivated: function (index) { ruleForm.target = ruleForm.targetOptions[index].value }
    }
    Item { width: 1; height: 20; visible: ruleForm.flagType }
    Row {
        objectName: "ruleFlagCards"
        visible: ruleForm.flagType
        width: root.width
        spacing: 8
        CommonCard {
            objectName: "ruleSrcCard"
            width: (root.width - 8) / 2
            height: 56
            pressable: true
            isSelected: ruleForm.src
            info: ({ label: L10n.sourceIp })
            onPressed: ruleForm.src = !ruleForm.src
        }
        CommonCard {
            objectName: "ruleNoResolveCard"
            width: (root.width - 8) / 2
            height: 56
            pressable: true
            isSelected: ruleForm.noResolve
            info: ({ label: L10n.noResolve })
            onPressed: ruleForm.noResolve = !ruleForm.noResolve
        }
    }
    Item { width: 1; height: 20 }
}
