// One profile card: its name, the usage of a subscription and the age of
// its last update; a spinner while it downloads, else the menu button.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

CommonCard {
    id: profileCard
    objectName: "profileItem_" + profileId
    property string profileId
    property string label
    property bool isUrl: false
    property bool isCurrent: false
    property bool isUpdating: false
    property var subscriptionInfo: null
    property string timeText
    property ProfilesPageController controller
    property ProfileActions actions
    signal select(string id)

    type: "plain"
    isSelected: isCurrent
    pressable: true
    onPressed: profileCard.select(profileCard.profileId)

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 0
            Label {
                objectName: "profileTitle"
                Layout.fillWidth: true
                text: profileCard.label
                font: AppTheme.titleMedium
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            Item { implicitHeight: 8 }
            SubscriptionInfoView {
                objectName: "profileUsage"
                Layout.fillWidth: true
                visible: profileCard.isUrl && profileCard.subscriptionInfo !== null && profileCard.subscriptionInfo !== undefined
                info: visible ? profileCard.subscriptionInfo : null
            }
            Label {
                objectName: "profileTime"
                Layout.fillWidth: true
                text: profileCard.timeText
                font: AppTheme.bodySmall
                opacity: profileCard.isUrl ? 0.6 : 0.8
                elide: Text.ElideRight
            }
        }

        Item {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            BusyIndicator {
                objectName: "profileBusy"
                anchors.fill: parent
                anchors.margins: 8
                visible: profileCard.isUpdating
                running: visible
            }
            CommonPopupBox {
                id: box
                anchors.fill: parent
                visible: !profileCard.isUpdating
                targetBuilder: Component {
                    ToolButton {
                        objectName: "profileMenuButton"
                        property Item popupBox
                        text: "\u22EE"
                        font.pixelSize: 20
                        onClicked: popupBox.open()
                    }
                }
                popup: Component {
                    ProfileItemMenu {
                        profileId: profileCard.profileId
                        label: profileCard.label
                        isUrl: profileCard.isUrl
                        controller: profileCard.controller
                        actions: profileCard.actions
                        context: profileCard
                    }
                }
            }
        }
    }
}
