// A profile's override page: the mode cards, then the rules added to the
// profile (standard) or the script choice (script); Preview shows the
// built configuration read-only. The controller does the work.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

PageScaffold {
    id: page
    objectName: "profileOverridePage"
    property string profileId
    property var profileActions: null
    readonly property alias controller: logic
    readonly property alias ruleList: ruleList
    title: L10n.override

    ProfileOverrideController { id: logic; profileId: page.profileId }
    Component { id: ruleDialog; RuleDialog {} }
    Component { id: globalRulesPage; ProfileGlobalRulesPage {} }

    // Adds a rule (row < 0) or edits the row's; the dialog's route.
    function openRuleDialog(row) {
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

    function openGlobalRules() {
        return Routes.openPage(function () { return globalRulesPage.createObject(null, { profileId: page.profileId }) }, page)
    }

    function preview() {
        if (page.profileActions)
            page.profileActions.previewWith(logic, page)
    }

    // Back: a selection is cleared first, the page closes next.
    function back() { return logic.clearSelection() }
    // The route's back action: asks the guard, which closes the page only
    // when back had no selection to clear.
    function requestBack() { return popScope.requestBack() }

    // The page's route is the top one, also over a dialog still closing:
    // the key that closes a dialog is not a back for the page as well.
    readonly property bool isCurrentRoute: {
        const open = Routes.openRoutes
        const route = Routes.routeOf(page)
        return route !== null && route.isCurrent && open[open.length - 1] === route
    }
    Shortcut {
        // Escape only: the shell holds the platform Back key for itself.
        sequence: "Escape"
        enabled: page.isCurrentRoute
        context: Qt.WindowShortcut
        onActivated: page.requestBack()
    }

    actions: [
        CompactTextButtonScope {
            Button {
                objectName: "previewButton"
                text: L10n.preview
                highlighted: true
                onClicked: page.preview()
            }
        },
        Item { width: 8; height: 1 }
    ]

    CommonPopScope {
        id: popScope
        anchors.fill: parent
        onWillPop: function () { return !page.back() && page.handleBack() }

        Flickable {
            anchors.fill: parent
            contentHeight: column.implicitHeight + 24
            clip: true
            Column {
                id: column
                width: parent.width
                spacing: 0
                Label {
                    x: 16; topPadding: 16; bottomPadding: 8
                    text: L10n.overrideMode
                    font: AppTheme.titleMedium
                }
                Row {
                    x: 16; spacing: 12
                    Repeater {
                        model: [{ value: "standard", label: L10n.standard, icon: "\u2605" },
                                { value: "script", label: L10n.script, icon: "\u{1F680}" }]
                        delegate: CommonCard {
                            required property var modelData
                            objectName: "modeCard_" + modelData.value
                            width: 150; height: 56
                            type: "filled"
                            pressable: true
                            isSelected: logic.overwriteType === modelData.value
                            onPressed: logic.setOverwriteType(modelData.value)
                            // Sized by the card, not anchored: the card's content sets its size.
                            Label {
                                width: 150; height: 56
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                text: modelData.icon + "  " + modelData.label
                                font: AppTheme.titleMedium
                            }
                        }
                    }
                }
                Label {
                    x: 16; width: column.width - 32; topPadding: 8
                    wrapMode: Text.Wrap
                    text: logic.overwriteType === "script" ? L10n.scriptModeDesc : L10n.standardModeDesc
                    color: WidgetPalette.onSurfaceVariant
                }

                // Standard: the added rules.
                Column {
                    objectName: "standardView"
                    visible: logic.overwriteType !== "script"
                    width: parent.width
                    Item { width: 1; height: 24 }
                    Item {
                        width: parent.width; height: 48
                        Label {
                            x: 16; anchors.verticalCenter: parent.verticalCenter
                            text: L10n.addedRules
                            font: AppTheme.titleMedium
                        }
                        Row {
                            anchors.right: parent.right; anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            CompactIconButtonScope {
                                visible: logic.selectedCount > 0
                                Button {
                                    objectName: "deleteSelectedButton"
                                    visible: logic.selectedCount > 0
                                    text: "\u{1F5D1}"
                                    flat: false
                                    onClicked: page.confirmDelete()
                                }
                            }
                            CompactTextButtonScope {
                                visible: logic.selectedCount > 0
                                Button {
                                    objectName: "selectAllButton"
                                    visible: logic.selectedCount > 0
                                    text: L10n.selectAll
                                    highlighted: true
                                    onClicked: logic.selectAll()
                                }
                            }
                            CompactTextButtonScope {
                                visible: logic.selectedCount === 0
                                Button {
                                    objectName: "addRuleButton"
                                    visible: logic.selectedCount === 0
                                    text: L10n.add
                                    onClicked: page.openRuleDialog(-1)
                                }
                            }
                        }
                    }
                    Item { width: 1; height: 8 }
                    ListView {
                        id: ruleList
                        objectName: "addedRuleList"
                        width: parent.width
                        height: contentHeight
                        interactive: false
                        model: logic.rules
                        property int dragging: -1
                        delegate: Item {
                            id: row
                            required property int index
                            required property string ruleId
                            required property string value
                            required property bool marked
                            objectName: "ruleRow_" + index
                            width: ListView.view.width
                            height: 56
                            SelectableItemCard {
                                anchors.fill: parent
                                anchors.topMargin: 4; anchors.bottomMargin: 4
                                isSelected: row.marked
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
                            // Held and moved, the row takes the place under the pointer.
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
                    CommonCard {
                        objectName: "controlGlobalRulesCard"
                        x: 16; width: parent.width - 32; height: 52
                        type: "plain"
                        radius: 18
                        pressable: true
                        onPressed: page.openGlobalRules()
                        Item {
                            width: column.width - 32; height: 52
                            Label {
                                x: 16; anchors.verticalCenter: parent.verticalCenter
                                text: L10n.controlGlobalAddedRules
                            }
                            Label {
                                anchors.right: parent.right; anchors.rightMargin: 16
                                anchors.verticalCenter: parent.verticalCenter
                                text: "\u2192"; font.pixelSize: 18
                            }
                        }
                    }
                }

                // Script: one radio row per script; a second tap clears.
                Column {
                    objectName: "scriptView"
                    visible: logic.overwriteType === "script"
                    width: parent.width
                    Label {
                        x: 16; topPadding: 24; bottomPadding: 8
                        text: L10n.overrideScript
                        font: AppTheme.titleMedium
                    }
                    Repeater {
                        model: logic.scripts
                        delegate: ItemDelegate {
                            required property string scriptId
                            required property string label
                            required property bool selected
                            objectName: "scriptRow_" + label
                            width: column.width
                            onClicked: logic.tapScript(scriptId)
                            contentItem: Row {
                                spacing: 8
                                RadioButton {
                                    checked: selected
                                    onClicked: logic.tapScript(scriptId)
                                }
                                Label { text: label; anchors.verticalCenter: parent.verticalCenter }
                            }
                        }
                    }
                    ItemDelegate {
                        objectName: "goToConfigureScript"
                        width: column.width
                        text: L10n.goToConfigureScript + "  \u2192"
                    }
                }
            }
        }
    }
}
