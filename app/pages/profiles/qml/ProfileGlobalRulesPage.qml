// The global rules with one check each: ticked rules apply to this
// profile, unticked ones are switched off for it.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

PageScaffold {
    id: page
    objectName: "profileGlobalRulesPage"
    property string profileId
    readonly property alias controller: logic
    title: L10n.editGlobalRules

    ProfileOverrideController { id: logic; profileId: page.profileId }

    NullStatus {
        objectName: "globalRulesEmpty"
        anchors.centerIn: parent
        visible: logic.globalRules.count === 0
        label: L10n.nullTip(L10n.rule)
    }
    ListView {
        objectName: "globalRuleList"
        anchors.fill: parent
        visible: logic.globalRules.count > 0
        model: logic.globalRules
        delegate: CheckDelegate {
            required property string ruleId
            required property string value
            required property bool marked
            objectName: "globalRule_" + ruleId
            width: ListView.view.width
            text: value
            font.family: "JetBrainsMono"
            checked: marked
            onClicked: logic.setGlobalRuleEnabled(ruleId, !marked)
        }
    }
}
