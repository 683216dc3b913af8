// Shown when the panel no longer knows the user: a padlock in a red-tinted
// circle, the fixed texts, and one button that closes the dialog
// (`closed()`; the caller then shows the sign-in area). Not dismissible
// from outside: the caller's route has no barrier close.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets

Rectangle {
    id: dialog
    objectName: "loginExpiredDialog"
    signal closed()

    implicitWidth: 320
    implicitHeight: column.implicitHeight + 48
    radius: 24
    color: WidgetPalette.dark ? "#1E1E24" : "white"

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: dialog.width - 48
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 52
            height: 52
            radius: 26
            color: Qt.rgba(0.94, 0.27, 0.27, 0.15)
            Label { anchors.centerIn: parent; text: "\uD83D\uDD12"; font.pixelSize: 24 }
        }
        Label {
            objectName: "expiredTitle"
            Layout.alignment: Qt.AlignHCenter
            text: "登录已失效"
            font.pixelSize: 18
            font.bold: true
        }
        Label {
            objectName: "expiredText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "用户信息失效，请重新登录。"
        }
        Button {
            objectName: "reloginButton"
            Layout.fillWidth: true
            highlighted: true
            text: "重新登录"
            onClicked: dialog.closed()
        }
    }
}
