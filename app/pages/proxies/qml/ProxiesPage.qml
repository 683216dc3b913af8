// The proxy groups of the running configuration, as tabs with one grid
// each or as one list of folding sections; cards select a proxy or test
// it; the menu holds the view settings (and the providers when there are
// any); in tab style a locate button and the floating delay test.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Proxies

Item {
    id: page
    objectName: "page_proxies"
    property string label: "proxies"
    readonly property alias controller: controller
    readonly property alias body: body

    ProxiesController {
        id: controller
        active: page.visible
    }

    FontMetrics { id: bodyMedium; font: AppTheme.bodyMedium }
    FontMetrics { id: bodySmall; font: AppTheme.bodySmall }
    FontMetrics { id: labelSmall; font: AppTheme.labelSmall }
    FontMetrics { id: titleMedium; font: AppTheme.titleMedium }
    function measure() {
        controller.setLineHeights(bodyMedium.height, bodySmall.height, labelSmall.height, titleMedium.height)
    }
    Component.onCompleted: measure()
    Connections {
        target: AppTheme
        function onRebuilt() { page.measure() }
    }

    // The menu's entries: the settings, and the providers when there are.
    function menuItems() {
        const items = [{ label: L10n.message("settings"), onPressed: function () { page.openSettings() } }]
        if (controller.hasProviders)
            items.push({ label: L10n.message("providers"), onPressed: function () { page.openProviders() } })
        return items
    }
    function openSettings() {
        return Routes.openSheet(page, function () { return settingsSheet.createObject(null) })
    }
    function openProviders() {
        return Routes.openSidePage(page, function () {
            const c = Qt.createComponent("qrc:/qt/qml/Tarvix/Pages/Providers/ProvidersPage.qml")
            if (c.status !== Component.Ready) throw new Error(c.errorString())
            return c.createObject(null, { sheetType: "page" }) || c.createObject(null)
        })
    }
    function locate() { return body.item && body.item.locateSelected ? body.item.locateSelected() : false }

    Component {
        id: settingsSheet
        SheetScaffold {
            objectName: "proxiesSettingsSheet"
            title: L10n.message("settings")
            body: ProxiesStyleSettings { controller: page.controller }
        }
    }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        title: L10n.message("proxies")
        actions: [
            TextField {
                objectName: "searchField"
                visible: searchToggle.checked
                width: 160
                placeholderText: L10n.message("search")
                text: controller.searchText
                onTextEdited: controller.searchText = text
            },
            ToolButton {
                id: searchToggle
                objectName: "searchToggle"
                checkable: true
                text: checked ? "\u2715" : "\u{1F50D}"
                onToggled: if (!checked) controller.searchText = ""
            },
            ToolButton {
                objectName: "locateButton"
                visible: controller.isTab
                text: "\u25CE"
                onClicked: page.locate()
            },
            CommonPopupBox {
                id: menuBox
                objectName: "proxiesMenu"
                width: 40
                height: 40
                targetBuilder: Component {
                    ToolButton {
                        objectName: "proxiesMenuButton"
                        property Item popupBox
                        text: "\u22EE"
                        font.pixelSize: 20
                        onClicked: popupBox.open()
                    }
                }
                popup: Component {
                    CommonPopupMenu {
                        objectName: "proxiesMenuList"
                        items: page.menuItems()
                    }
                }
            }
        ]
        floatingActionButton: DelayTestButton {
            visible: controller.isTab
            controller: page.controller
        }

        NullStatus {
            objectName: "emptyState"
            anchors.centerIn: parent
            visible: controller.groupNames.length === 0
            label: L10n.nullTip(L10n.message("proxies"))
        }
        Loader {
            id: body
            objectName: "proxiesBody"
            anchors.fill: parent
            visible: controller.groupNames.length > 0
            sourceComponent: controller.isTab ? tabView : listView
        }
        Component { id: tabView; ProxiesTabView { controller: page.controller } }
        Component { id: listView; ProxiesListView { controller: page.controller } }
    }
}
