// The subscription's nodes: back, the title, sync and delay test; the
// rule/global switch; the main group's nodes (or the empty view). A tap
// chooses a node and the page closes once, 400 ms later.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel
import Tarvix.Pages.Nodes

Rectangle {
    id: page
    objectName: "nodeListPage"
    property var closeHandler: null
    readonly property alias controller: controller
    color: WidgetPalette.surface

    function close() { if (typeof closeHandler === "function") closeHandler() }

    NodeListController {
        id: controller
        active: true
        onCloseRequested: page.close()
        onToast: (kind, key) => PanelToast.showPanelToast(page, L10n.message(key), kind)
    }
    Component.onDestruction: controller.active = false

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            SquareIconButton {
                objectName: "nodeListBack"
                glyph: "\u2190"
                handler: function () { page.close() }
            }
            Label {
                objectName: "nodeListTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: L10n.message("panelNodeListTitle")
                font.pixelSize: 20
                font.bold: true
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            NodeSyncButton {
                busy: controller.isSyncing
                handler: function () { controller.sync() }
            }
            LatencyTestButton {
                objectName: "nodeLatencyButton"
                busy: controller.isTesting
                handler: controller.hasNodes ? function () { controller.test() } : null
            }
        }
        ModeSwitch {
            objectName: "nodeModeSwitch"
            Layout.fillWidth: true
            isGlobal: controller.isGlobal
            changeHandler: function (on) { controller.switchMode(on) }
        }
        NoNodesPlaceholder {
            visible: !controller.hasNodes
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        ListView {
            objectName: "nodeList"
            visible: controller.hasNodes
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            model: controller.nodes
            delegate: NodeListItem {
                width: ListView.view.width
                name: model.name
                type: model.type
                chosen: model.selected
                delay: model.delay
                exitCountry: model.exitCountry
                onTapped: controller.select(model.name)
            }
        }
    }
}
