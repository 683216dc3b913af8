// "Landing Proxy": the switch, the entry-node notice, the exit proxies
// (tap to make one active, its menu to edit or delete) and the add button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel
import Tarvix.Pages.Landing

Item {
    id: page
    objectName: "landingProxyPage"
    readonly property alias pageState: landing
    readonly property alias list: list
    property bool alive: true
    signal toastShown(string message, string type)

    function toast(text, type) {
        if (!alive)
            return
        toastShown(text, type)
        if (Routes.navigatorKey)
            PanelToast.showPanelToast(page, text, type)
    }
    // The editor sheet for an entry (its id) or a new one; the route gives
    // the saved entry, or nothing.
    function showEditor(id) {
        const fields = landing.editorFields(id || "")
        return Routes.requireRoot().push(Routes.makeRoute({
            kind: "bottomSheet", context: page, isScrollControlled: true, blur: false,
            builder: function () { return editorShape.createObject(null, { pageState: landing, fields: fields }) }
        }))
    }
    function addEntry() {
        const route = showEditor("")
        route.then(function (entry) { if (entry && page.alive) landing.addEntry(entry) })
        return route
    }
    function editEntry(id) {
        const route = showEditor(id)
        route.then(function (entry) { if (entry && page.alive) landing.editEntry(entry) })
        return route
    }

    Component.onCompleted: landing.open()
    Component.onDestruction: alive = false
    LandingPageState { id: landing }
    Connections {
        target: landing
        function onToast(text, type) { page.toast(text, type) }
    }
    Component { id: editorShape; LandingProxyEditor {} }

    Rectangle { anchors.fill: parent; color: WidgetPalette.surface }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        LandingPageHeader {
            Layout.fillWidth: true
            Layout.margins: 24
            Layout.bottomMargin: 0
            title: L10n.message("landingProxy")
        }
        BusyIndicator {
            objectName: "landingLoading"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !landing.loaded
            running: visible
        }
        Flickable {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: landing.loaded
            contentHeight: body.implicitHeight + 12 + 32
            clip: true
            ScrollBar.vertical: CommonScrollBar {}
            ColumnLayout {
                id: body
                x: 24
                y: 12
                width: scroll.width - 48
                spacing: 12
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: switchRow.implicitHeight + 28
                    radius: 16
                    color: WidgetPalette.surfaceContainer
                    border.width: 1
                    border.color: WidgetPalette.outlineVariant
                    RowLayout {
                        id: switchRow
                        anchors.fill: parent
                        anchors.margins: 14
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { text: L10n.message("landingEnable"); font.bold: true; color: WidgetPalette.onSurface; Layout.fillWidth: true; wrapMode: Text.Wrap }
                            Label { text: L10n.message("landingEnableDesc"); font.pixelSize: 12; color: WidgetPalette.onSurfaceVariant; Layout.fillWidth: true; wrapMode: Text.Wrap }
                        }
                        Switch {
                            id: toggle
                            objectName: "landingSwitch"
                            checked: landing.enabled
                            onToggled: {
                                landing.setEnabled(checked)
                                checked = Qt.binding(function () { return landing.enabled })
                            }
                        }
                    }
                }
                LandingNodeTypeNotice { Layout.fillWidth: true }
                Repeater {
                    id: list
                    model: landing.entries
                    delegate: LandingProxyItem {
                        required property var model
                        required property int index
                        objectName: "landingItem" + index
                        Layout.fillWidth: true
                        title: model.title
                        typeLabel: model.typeLabel
                        address: model.address
                        selected: model.isActive
                        featureOn: landing.enabled
                        onTap: function () { landing.selectEntry(model.entryId) }
                        onEdit: function () { page.editEntry(model.entryId) }
                        onDelete: function () { landing.deleteEntry(model.entryId) }
                    }
                }
                LandingEmptyState {
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    Layout.bottomMargin: 12
                    visible: list.count === 0
                }
                Button {
                    objectName: "landingAdd"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 52
                    highlighted: true
                    font.capitalization: Font.MixedCase
                    text: "+  " + L10n.message("landingAdd")
                    onClicked: page.addEntry()
                }
            }
        }
    }
}
