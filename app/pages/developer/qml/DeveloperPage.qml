// "Developer mode": the switch in a filled card, then the tools, each in a
// card of its own; the crash test (pre-releases only) and Clear Data ask
// first.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Developer

Item {
    id: page
    objectName: "developerPage"
    readonly property alias model: tools
    readonly property alias toolList: toolList

    DeveloperToolsModel { id: tools }

    function runTool(key) {
        const question = tools.confirmationOf(key)
        if (question.length === 0)
            return tools.run(key)
        Routes.showMessageDialog(question, "", true).then(function (yes) {
            if (yes === true)
                tools.run(key)
        })
        return true
    }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.developerMode

        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: column.implicitHeight + 24
            clip: true
            Column {
                id: column
                width: flick.width
                spacing: 0
                Item { width: 1; height: 8 }
                CommonCard {
                    x: 16
                    width: column.width - 32
                    implicitHeight: switchRow.implicitHeight
                    type: "filled"
                    ListItem {
                        id: switchRow
                        objectName: "developerModeRow"
                        width: parent.width
                        title: L10n.developerMode
                        delegate: SwitchItem {
                            value: tools.developerMode
                            onChanged: function (v) { tools.setDeveloperMode(v) }
                        }
                    }
                }
                Item { width: 1; height: 16 }
                SectionTitle { width: column.width; title: L10n.options }
                Repeater {
                    id: toolList
                    model: tools
                    delegate: Item {
                        id: toolRow
                        required property string key
                        required property string title
                        width: column.width
                        implicitHeight: card.implicitHeight + 8
                        CommonCard {
                            id: card
                            x: 16
                            y: 4
                            width: parent.width - 32
                            implicitHeight: row.implicitHeight
                            type: "filled"
                            ListItem {
                                id: row
                                objectName: "tool_" + toolRow.key
                                width: parent.width
                                title: toolRow.title
                                onTap: page.runTool(toolRow.key)
                            }
                        }
                    }
                }
            }
        }
    }
}
