// "Script": the override scripts. One can be selected (tapped again, it is
// cleared); Add opens the code editor on a new script, Edit on the selected
// one, delete asks first. Back clears the selection before it closes.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "scriptsPage"
    readonly property alias controller: logic
    readonly property alias scriptList: scriptList

    ScriptsPageController { id: logic }

    property Component editorPage: null

    // The code editor on the script (none: a new one); the editor's route.
    function openEditor(scriptId) {
        if (!editorPage) editorPage = Qt.createComponent("qrc:/qt/qml/Tarvix/Pages/Editor/EditorPage.qml")
        if (editorPage.status !== Component.Ready) {
            console.warn("the code editor page is not in the app: " + editorPage.errorString())
            return null
        }
        const id = scriptId || ""
        const opening = logic.scriptText(id)
        return Routes.openPage(function () {
            return editorPage.createObject(null, {
                title: logic.labelOf(id),
                titleEditable: true,
                initialText: opening,
                languages: ["javascript"],
                supportRemoteDownload: true,
                saveCallback: function (editor, title, text) { logic.saveScript(editor, id, title, text) },
                popCallback: function (editor, title, text) {
                    return { then: function (resolve) { logic.leaveEditor(editor, id, title, text, opening, resolve) } }
                }
            })
        }, page)
    }
    function confirmDelete(scriptId) {
        return Routes.showMessageDialog(L10n.deleteTip(L10n.script), L10n.tip).then(function (yes) {
            if (yes === true)
                logic.deleteScript(scriptId)
        })
    }
    function requestBack() { return popScope.requestBack() }

    // Escape is the page's back (its app bar has no back arrow: the
    // scaffold shows one only in search mode), on the top route only, so
    // the key that closes a dialog over the page is not a back as well.
    readonly property bool isCurrentRoute: {
        const open = Routes.openRoutes
        const route = Routes.routeOf(page)
        return route !== null && route.isCurrent && open[open.length - 1] === route
    }
    Shortcut {
        sequence: "Escape"
        enabled: page.isCurrentRoute
        context: Qt.WindowShortcut
        onActivated: page.requestBack()
    }

    PageScaffold {
        anchors.fill: parent
        title: L10n.script
        actions: [
            CompactIconButtonScope {
                visible: logic.selectedId.length > 0
                Button {
                    objectName: "deleteScriptButton"
                    visible: logic.selectedId.length > 0
                    text: "\u{1F5D1}"
                    onClicked: page.confirmDelete(logic.selectedId)
                }
            },
            Item { width: 2; height: 1; visible: logic.selectedId.length > 0 },
            CompactTextButtonScope {
                Button {
                    objectName: logic.selectedId.length > 0 ? "editScriptButton" : "addScriptButton"
                    text: logic.selectedId.length > 0 ? L10n.edit : L10n.add
                    highlighted: logic.selectedId.length > 0
                    onClicked: page.openEditor(logic.selectedId)
                }
            },
            Item { width: 8; height: 1 }
        ]

        CommonPopScope {
            id: popScope
            anchors.fill: parent
            onWillPop: function () { return !logic.clearSelection() }

            NullStatus {
                objectName: "scriptsEmpty"
                visible: logic.scripts.count === 0
                label: L10n.nullTip(L10n.script)
            }
            ListView {
                id: scriptList
                objectName: "scriptList"
                anchors.fill: parent
                topMargin: 16
                bottomMargin: 16
                clip: true
                visible: logic.scripts.count > 0
                model: logic.scripts
                delegate: SelectableItemCard {
                    id: card
                    required property int index
                    required property string scriptId
                    required property string label
                    required property bool selected
                    objectName: "scriptRow_" + index
                    width: ListView.view.width
                    isSelected: selected
                    onSelectToggle: logic.tap(scriptId)
                    onTap: logic.tap(scriptId)
                    title: Component {
                        Label {
                            text: card.label
                            maximumLineCount: 3
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }
}
