// The provider's announcements in the panel's order: title, text (HTML,
// Markdown or plain, nothing loaded from outside) and date; refresh by
// the button or by pulling.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Rectangle {
    id: page
    objectName: "announcementCenterPage"
    property var closeHandler: null
    readonly property alias model: notices
    color: WidgetPalette.surface

    AnnouncementsModel { id: notices; active: page.visible }
    Component.onDestruction: notices.active = false

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            SquareIconButton {
                objectName: "announcementsBack"
                glyph: "\u2190"
                handler: function () { if (typeof page.closeHandler === "function") page.closeHandler() }
            }
            Label {
                objectName: "announcementsTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: L10n.message("panelAnnouncementTitle")
                font.pixelSize: 20
                font.bold: true
            }
            SquareIconButton {
                id: refresh
                objectName: "announcementsRefresh"
                glyph: "\u21BB"
                handler: function () { notices.fetchNotices() }
                RotationAnimator on rotation {
                    running: notices.isLoading
                    from: 0; to: 360; duration: 1000
                    loops: Animation.Infinite
                    onRunningChanged: if (!running) refresh.rotation = 0
                }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            BusyIndicator {
                objectName: "announcementsSpinner"
                anchors.centerIn: parent
                visible: notices.isLoading && notices.count === 0
                running: visible
                opacity: visible ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 400 } }
            }
            ListView {
                id: list
                objectName: "announcementsList"
                anchors.fill: parent
                spacing: 16
                clip: true
                model: notices
                opacity: notices.isLoading && notices.count === 0 ? 0 : 1
                Behavior on opacity { NumberAnimation { duration: 400 } }
                boundsBehavior: Flickable.DragOverBounds
                onDragEnded: if (contentY < -72) notices.fetchNotices()
                delegate: Rectangle {
                    id: card
                    objectName: "announcementCard"
                    // The text view has a "model" of its own.
                    readonly property string body: model.content
                    width: ListView.view.width
                    implicitHeight: column.implicitHeight + 32
                    radius: 18
                    color: WidgetPalette.surfaceContainer
                    border.width: 1
                    border.color: WidgetPalette.outlineVariant
                    opacity: 0
                    transform: Translate { id: slide; y: 30 }
                    Component.onCompleted: entrance.start()
                    ParallelAnimation {
                        id: entrance
                        NumberAnimation { target: card; property: "opacity"; from: 0; to: 1; duration: model.entranceMs; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.165, 0.84, 0.44, 1.0, 1, 1] }
                        NumberAnimation { target: slide; property: "y"; from: 30; to: 0; duration: model.entranceMs; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.165, 0.84, 0.44, 1.0, 1, 1] }
                    }
                    ColumnLayout {
                        id: column
                        x: 16
                        y: 16
                        width: card.width - 32
                        spacing: 8
                        Label {
                            objectName: "announcementTitle"
                            Layout.fillWidth: true
                            text: model.title
                            wrapMode: Text.Wrap
                            font.pixelSize: 17
                            font.bold: true
                        }
                        RichContentText {
                            objectName: "announcementContent"
                            Layout.fillWidth: true
                            text: card.body
                        }
                        Label {
                            objectName: "announcementDate"
                            text: model.date
                            font.pixelSize: 12
                            color: WidgetPalette.onSurfaceVariant
                        }
                    }
                }
            }
        }
    }
}
