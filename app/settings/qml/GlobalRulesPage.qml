// "Added rules": the rules the app adds to every profile. Add and edit go
// through the rule dialog; rows are selected by their check boxes, deleted
// after a question, and moved by holding a row and dropping it on its new
// place. Back clears a selection before it closes the page.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "globalRulesPage"
    readonly property alias controller: logic
    readonly property alias ruleList: ruleList

    GlobalRulesController { id: logic }

    // The rule dialog lives in the profiles module: loaded by URL, so this
    // module does not depend on that one.
    property Component ruleDialog: null

    // Adds a rule (row < 0) or edits the row's; the dialog's route.
    function openRuleDialog(row) {
        if (!ruleDialog) ruleDialog = Qt.createComponent("qrc:/qt/qml/Tarvix/Pages/Profiles/RuleDialog.qml")
        const given = row >= 0 ? logic.ruleAt(row) : null
        const route = Routes.showCommonDialog(function () { return ruleDialog.createObject(null, { rule: given }) })
        if (route)
            route.then(function (made) {
                if (made && typeof made === "object")
                    logic.saveRule(made)
            })
        return route
    }
    function confirmDelete() {
        return Routes.showMessageDialog(L10n.deleteMultipTip(L10n.rule), L10n.tip).then(function (yes) {
            if (yes === true)
                logic.deleteSelected()
        })
    }
    function requestBack() { return popScope.requestBack() }

    // Escape is the page's back as the back arrow is, both through the
    // guard (a selection is cleared first), on the top route only, so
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

    CommonScaffold {
        anchors.fill: parent
        title: L10n.addedRules
        // The arrow asks the guard too; without it the scaffold would pop
        // the page over a selection.
        onBack: function () { page.requestBack() }
        actions: [
            CompactIconButtonScope {
                visible: logic.selectedCount > 0
                Button {
                    objectName: "deleteSelectedButton"
                    visible: logic.selectedCount > 0
                    text: "\u{1F5D1}"
                    onClicked: page.confirmDelete()
                }
            },
            Item { width: 2; height: 1; visible: logic.selectedCount > 0 },
            CompactTextButtonScope {
                Button {
                    objectName: logic.selectedCount > 0 ? "selectAllButton" : "addRuleButton"
                    text: logic.selectedCount > 0 ? L10n.selectAll : L10n.add
                    highlighted: logic.selectedCount > 0
                    onClicked: logic.selectedCount > 0 ? logic.selectAll() : page.openRuleDialog(-1)
                }
            },
            Item { width: 8; height: 1 }
        ]

        CommonPopScope {
            id: popScope
            anchors.fill: parent
            onWillPop: function () { return !logic.clearSelection() }

            NullStatus {
                objectName: "globalRulesEmpty"
                visible: logic.rules.count === 0
                label: L10n.nullTip(L10n.rule)
            }
            ListView {
                id: ruleList
                objectName: "globalRuleList"
                anchors.fill: parent
                topMargin: 16
                bottomMargin: 16
                clip: true
                visible: logic.rules.count > 0
                model: logic.rules
                property int dragging: -1
                delegate: Item {
                    id: row
                    required property int index
                    required property string ruleId
                    required property string value
                    required property bool selected
                    objectName: "globalRuleRow_" + index
                    width: ListView.view.width
                    height: 56
                    opacity: ruleList.dragging === index ? 0.6 : 1
                    SelectableItemCard {
                        anchors.fill: parent
                        isSelected: row.selected
                        onSelectToggle: logic.toggleSelected(row.ruleId)
                        onTap: page.openRuleDialog(row.index)
                        title: Component {
                            Label {
                                text: row.value
                                font.family: "JetBrainsMono"
                                font.pixelSize: AppTheme.bodyMedium.pixelSize
                                elide: Text.ElideRight
                            }
                        }
                    }
                    // The whole row is the handle: held, it moves to the
                    // place it is dropped on.
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.LeftButton
                        pressAndHoldInterval: 300
                        propagateComposedEvents: true
                        onPressAndHold: ruleList.dragging = row.index
                        onReleased: function (mouse) {
                            const was = ruleList.dragging
                            ruleList.dragging = -1
                            if (was < 0) { mouse.accepted = false; return }
                            const p = mapToItem(ruleList.contentItem, mouse.x, mouse.y)
                            let over = ruleList.indexAt(10, p.y)
                            if (over < 0)
                                over = p.y < 0 ? 0 : ruleList.count - 1
                            if (over !== was)
                                logic.moveRule(was, over > was ? over + 1 : over)
                        }
                        onClicked: function (mouse) { mouse.accepted = false }
                        onPressed: function (mouse) { mouse.accepted = true }
                    }
                }
            }
        }
    }
}
