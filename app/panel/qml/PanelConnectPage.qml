// The panel's home: the provider's name and the announcements bell, the
// chosen node (into the node list), the connect button with its rings and
// pulse, and the status card with the run time.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "page_panel"
    property string label: "panel"
    readonly property alias model: model
    property bool pressed: false
    property bool firstShown: false
    property var statusRoute: null
    // A page going away stops its model's late work at once.
    Component.onDestruction: model.active = false

    PanelConnectModel {
        id: model
        active: page.visible
        onActiveChanged: if (active && !page.firstShown) {
            page.firstShown = true
            Qt.callLater(function () { model.showPanelAppName(); alertTimer.start() })
        }
        onStatusDialogRequested: status => page.showStatus(status)
        onStatusRefreshed: status => {
            const item = page.statusRoute ? page.statusRoute.item() : null
            if (item) item.refreshed(status)
        }
        onNoticeReady: (content, image, title) => {
            PanelHome.showDialog(PanelHome.noticeDialog, {
                content: content, imageUrl: image, title: title,
                dismissTodayHandler: function () { model.dismissPanelAlertToday() }
            })
        }
        onToast: (kind, text) => PanelToast.showPanelToast(page, text, kind)
    }
    Timer { id: alertTimer; interval: 800; onTriggered: model.fetchPanelAlert() }

    function showStatus(status) {
        const shown = PanelHome.showDialog(PanelHome.statusDialog, {
            status: status,
            refreshHandler: function () { model.refreshStatus() },
            storeHandler: function () {
                const item = page.statusRoute ? page.statusRoute.item() : null
                if (item) Routes.popIfCurrent(item, true, undefined)
                PanelRoutes.openStore(page, function () { return PanelHome.pushPage(PanelHome.plansPage, page) })
            }
        })
        statusRoute = shown
        // The page may have gone first: its model then let go of the flag.
        shown.then(function () {
            if (!page || !model) return
            page.statusRoute = null
            model.statusDialogClosed()
        })
    }

    // The pulse p, 0..1 and back every 1.2 s; g the glow, s the press scale.
    property real p: 0
    SequentialAnimation on p {
        loops: Animation.Infinite
        running: page.visible
        NumberAnimation { from: 0; to: 1; duration: 1200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.445, 0.05, 0.55, 0.95, 1, 1] }
        NumberAnimation { from: 1; to: 0; duration: 1200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.445, 0.05, 0.55, 0.95, 1, 1] }
    }
    property real g: model.connecting ? 1.0 : 0.3
    Behavior on g { NumberAnimation { duration: 400; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
    property real s: pressed ? 0.94 : 1.0
    Behavior on s { NumberAnimation { duration: 150; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }

    readonly property color primary: WidgetPalette.primary
    readonly property color neutral: WidgetPalette.dark ? "#3A3A44" : "#E4E4EA"
    readonly property var ringCurve: [0.4, 0.0, 0.2, 1.0, 1, 1]
    function tint(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "panelTitle"
                Layout.fillWidth: true
                text: model.title
                font.pixelSize: 28
                font.bold: true
                elide: Text.ElideRight
            }
            SquareIconButton {
                objectName: "announcementsButton"
                glyph: "\uD83D\uDD14"
                handler: function () { PanelHome.pushPage(PanelHome.announcementsPage, page) }
            }
        }

        Rectangle {
            objectName: "nodeSelector"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.max(220, Math.min(280, page.width - 48))
            Layout.preferredHeight: 56
            radius: 16
            color: WidgetPalette.surfaceContainer
            border.width: 1
            border.color: WidgetPalette.outlineVariant
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 12
                spacing: 10
                Label { text: "\uD83C\uDF10"; font.pixelSize: 18 }
                Label {
                    objectName: "nodeLabel"
                    Layout.fillWidth: true
                    text: model.nodeLabel
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 15
                }
                Label { text: "\u203A"; font.pixelSize: 22; color: WidgetPalette.onSurfaceVariant }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: PanelHome.pushPage(PanelHome.nodeListPage, page)
            }
        }

        Item { Layout.fillHeight: true }

        Item {
            objectName: "connectButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 280
            Layout.preferredHeight: 280
            Rectangle {
                anchors.centerIn: parent
                width: 260; height: 260; radius: 130
                scale: 1 + 0.06 * page.p * page.g
                color: model.started ? page.tint(page.primary, 0.10) : model.connecting ? "#F8F8FA" : page.tint(page.neutral, 0.5)
                Behavior on color { ColorAnimation { duration: 800; easing.type: Easing.BezierSpline; easing.bezierCurve: page.ringCurve } }
            }
            Rectangle {
                anchors.centerIn: parent
                width: 170; height: 170; radius: 85
                scale: 1 + 0.03 * page.p * page.g
                color: model.started ? page.tint(page.primary, 0.22) : model.connecting ? "#F2F2F5" : page.neutral
                Behavior on color { ColorAnimation { duration: 600; easing.type: Easing.BezierSpline; easing.bezierCurve: page.ringCurve } }
            }
            Rectangle {
                objectName: "powerButton"
                anchors.centerIn: parent
                width: 90; height: 90; radius: 45
                scale: (1 + 0.01 * page.p * page.g) * page.s
                color: model.started ? page.primary : model.connecting ? "#FFFFFF" : (WidgetPalette.dark ? "#55555F" : "#C9C9D2")
                Behavior on color { ColorAnimation { duration: 600; easing.type: Easing.BezierSpline; easing.bezierCurve: page.ringCurve } }
                Label {
                    anchors.centerIn: parent
                    text: "\u23FB"
                    font.pixelSize: 38
                    color: model.started ? "white" : WidgetPalette.onSurface
                    Behavior on color { ColorAnimation { duration: 400 } }
                }
            }
            MouseArea {
                anchors.fill: parent
                onPressed: if (!model.connecting && !page.pressed) page.pressed = true
                onReleased: page.pressed = false
                onCanceled: page.pressed = false
                onClicked: if (!model.connecting) model.tap()
            }
        }

        Item { Layout.fillHeight: true }

        Rectangle {
            objectName: "statusCard"
            Layout.fillWidth: true
            Layout.preferredHeight: 76
            radius: 18
            color: WidgetPalette.surfaceContainer
            Column {
                anchors.centerIn: parent
                spacing: 4
                Label {
                    objectName: "statusLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: L10n.message(model.statusKey)
                    font.pixelSize: 17
                    font.bold: true
                }
                Label {
                    objectName: "detailLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: model.statusKey === "connecting" ? L10n.message("panelNegotiating")
                        : model.statusKey === "connected" ? model.uptime : L10n.message("panelTapToConnect")
                    font.letterSpacing: model.statusKey === "connected" ? 1.5 : 0
                    color: WidgetPalette.onSurfaceVariant
                }
            }
        }
    }
}
