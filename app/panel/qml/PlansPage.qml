// The store page "Online Store": the panel's plans, one card each; a
// card's button hands its plan to `selected`.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Panel
import Tarvix.Widgets

Page {
    id: page
    objectName: "plansPage"
    property alias store: ownStore
    // (plan map): the caller opens the purchase page. Opened by itself
    // (no opener), a chosen plan opens its purchase, and back closes the
    // store and asks for the re-sync.
    property var selected: null
    property var back: null
    function choose(plan) {
        if (typeof selected === "function") selected(plan)
        else PanelRoutes.openPurchase(plan)
    }
    function leave() {
        if (typeof back === "function") {
            back()
        } else if (Routes.popIfCurrent(page, true)) {
            PanelStore.requestResync()
        }
    }

    PlanStore { id: ownStore }
    Component.onCompleted: ownStore.refresh()

    Material.accent: WidgetPalette.primary
    background: Rectangle { color: WidgetPalette.surface }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            SquareIconButton { objectName: "plansBack"; glyph: "\u2190"; handler: function () { page.leave() } }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: L10n.message("panelOnlineStore")
                font.pixelSize: 20
                font.bold: true
            }
            SquareIconButton {
                objectName: "plansRefresh"
                implicitWidth: 44
                implicitHeight: 44
                glyph: "\u21bb"
                // One turn a second while loading, then back at rest.
                RotationAnimation on rotation {
                    running: ownStore.loading
                    loops: Animation.Infinite
                    from: 0; to: 360; duration: 1000
                    onRunningChanged: if (!running && target) target.rotation = 0
                }
                handler: function () { ownStore.refresh() }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            BusyIndicator {
                objectName: "plansLoading"
                anchors.centerIn: parent
                running: visible
                visible: ownStore.loading && list.count === 0
            }
            ListView {
                id: list
                objectName: "plansList"
                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                topMargin: 8
                bottomMargin: 8
                spacing: 20
                clip: true
                opacity: ownStore.loading && count === 0 ? 0 : 1
                Behavior on opacity { NumberAnimation { duration: 400 } }
                model: ownStore.plans
                onDragEnded: if (contentY < -40) ownStore.refresh()
                delegate: Item {
                    id: slot
                    required property int index
                    required property string name
                    required property var lines
                    required property bool current
                    width: ListView.view.width
                    height: card.implicitHeight
                    property real t: 0
                    NumberAnimation on t {
                        from: 0; to: 1
                        duration: 500 + Math.min(100 * slot.index, 500)
                        easing.type: Easing.BezierSpline
                        easing.bezierCurve: [0.165, 0.84, 0.44, 1.0, 1, 1]
                    }
                    PlanCard {
                        id: card
                        width: parent.width
                        y: (1 - slot.t) * 30
                        opacity: slot.t
                        name: slot.name
                        lines: slot.lines
                        current: slot.current
                        handler: function () { page.choose(ownStore.plans.plan(slot.index)) }
                    }
                }
            }
        }
    }
}
