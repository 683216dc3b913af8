// "Advanced configuration": the entries that lead on to Network, DNS,
// Added rules and Script.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: page
    objectName: "advancedConfigPage"
    readonly property alias list: list

    Component { id: dnsPage; DnsSettingsPage {} }
    Component { id: networkPage; NetworkSettingsPage {} }
    Component { id: addedRulesPage; GlobalRulesPage {} }
    Component { id: scriptsPage; ScriptsPage {} }

    // The page a key opens, or null while that page is not built.
    function pageOf(key) {
        return ({ dns: dnsPage, network: networkPage, addedRules: addedRulesPage, script: scriptsPage })[key] || null
    }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.advancedConfig

        ListView {
            id: list
            anchors.fill: parent
            model: [
                { key: "network", title: L10n.network, subtitle: L10n.networkDesc },
                { key: "dns", title: "DNS", subtitle: L10n.dnsDesc },
                { key: "addedRules", title: L10n.addedRules, subtitle: L10n.controlGlobalAddedRules },
                { key: "script", title: L10n.script, subtitle: L10n.overrideScript }
            ]
            delegate: ListItem {
                required property var modelData
                objectName: "advancedEntry_" + modelData.key
                width: ListView.view.width
                title: modelData.title
                subtitle: modelData.subtitle
                onTap: {
                    const target = page.pageOf(modelData.key)
                    if (target) Routes.openPage(target, page)
                }
            }
        }
    }
}
