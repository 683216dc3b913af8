// "More": the navigation pages the bar does not show as cards, then the
// "Settings" entries, then "Other" with developer mode while it is on.
// Settings entries without a page yet open a placeholder page.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.L10n
import Tarvix.Pages.Tools

Item {
    id: page
    objectName: "toolsPage"
    property string label: "tools"
    readonly property alias model: rows

    ToolsPageModel { id: rows }

    readonly property var glyphs: ({
        style: "\u25D1", cloud_sync: "\u2601", keyboard: "\u2328", lock: "\u26BF", edit: "\u270E",
        build: "\u2692", settings: "\u2699", developer_board: "\u2317"
    })

    readonly property var settingsPages: ({
        basicConfig: "qrc:/qt/qml/Tarvix/Settings/BasicConfigPage.qml",
        advancedConfig: "qrc:/qt/qml/Tarvix/Settings/AdvancedConfigPage.qml",
        application: "qrc:/qt/qml/Tarvix/Settings/ApplicationSettingsPage.qml",
        developerMode: "qrc:/qt/qml/Tarvix/Pages/Developer/DeveloperPage.qml",
        // Theme, backups and hotkeys.
        theme: "qrc:/qt/qml/Tarvix/Settings/ThemePage.qml",
        backupAndRestore: "qrc:/qt/qml/Tarvix/Settings/BackupAndRecoveryPage.qml",
        hotkeyManagement: "qrc:/qt/qml/Tarvix/Settings/HotkeyManagementPage.qml"
    })

    function openEntry(key, titleKey) {
        if (key === "loopback") {
            rows.runTool(key)
            return null
        }
        if (settingsPages[key]) return openOverflow(settingsPages[key])
        return Routes.openSidePage(page, function () {
            return placeholder.createObject(null, { title: L10n.message(titleKey) })
        })
    }
    function openOverflow(source) {
        return Routes.openPage(function () { return Qt.createComponent(source) }, page)
    }

    Component {
        id: placeholder
        SheetScaffold {
            id: sheet
            body: Item {
                Label {
                    anchors.centerIn: parent
                    text: sheet.title
                    font.pixelSize: 22
                }
            }
        }
    }

    PageScaffold {
        anchors.fill: parent
        title: L10n.message("more")
        ListView {
            id: list
            objectName: "toolsList"
            clip: true
            model: rows
            footer: Item { height: 20 }
            delegate: Loader {
                required property string type
                required property string key
                required property string titleKey
                required property string subtitleKey
                required property string icon
                required property string source
                width: list.width
                sourceComponent: type === "title" ? titleRow : type === "overflow" ? overflowCard : entryRow
                Component {
                    id: titleRow
                    SectionTitle { objectName: "section_" + key; title: L10n.message(titleKey) }
                }
                Component {
                    id: entryRow
                    ListItem {
                        objectName: "entry_" + key
                        title: L10n.message(titleKey)
                        subtitle: subtitleKey.length > 0 ? L10n.message(subtitleKey) : ""
                        leading: Component { Label { text: page.glyphs[icon] || ""; font.pixelSize: 20 } }
                        onTap: page.openEntry(key, titleKey)
                    }
                }
                Component {
                    id: overflowCard
                    Item {
                        objectName: "overflow_" + key
                        readonly property string title: item.title
                        implicitHeight: card.implicitHeight + 12
                        CommonCard {
                            id: card
                            x: 16
                            y: 6
                            width: parent.width - 32
                            implicitHeight: item.implicitHeight
                            type: "filled"
                            radius: 20
                            ListItem {
                                id: item
                                width: card.width
                                title: L10n.message(titleKey)
                                subtitle: subtitleKey.length > 0 ? L10n.message(subtitleKey) : ""
                                onTap: page.openOverflow(source)
                            }
                        }
                    }
                }
            }
        }
    }
}
