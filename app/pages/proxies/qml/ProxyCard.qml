// One proxy: its name, its description (expand) or type, the delay badge,
// the URL-test group's fixed mark; selected when it is the group's choice.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets
import Tarvix.Pages.Actions

CommonCard {
    id: card
    objectName: "proxyCard_" + name
    property string groupName
    property string name
    property string proxyType
    property string desc
    property string cardType: "expand"
    property string badgeKind: "button"
    property string badgeText
    property string badgeColour
    property bool selected: false
    property bool fixed: false
    signal selectRequested()
    signal testRequested()

    type: "plain"
    pressable: true
    isSelected: selected
    onPressed: card.selectRequested()

    FixedProxyMark {
        objectName: "fixedMark"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 8
        selectedName: card.fixed ? card.name : ""
        proxyName: card.name
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0
        Label {
            objectName: "proxyName"
            Layout.fillWidth: true
            text: card.name
            font: AppTheme.bodyMedium
            maximumLineCount: card.cardType === "min" ? 1 : 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
        }
        Item { Layout.preferredHeight: 8 }
        ProxyDescText {
            visible: card.cardType === "expand"
            Layout.fillWidth: true
            desc: card.desc
        }
        Item { visible: card.cardType === "expand"; Layout.preferredHeight: 6 }
        RowLayout {
            Layout.fillWidth: true
            Label {
                visible: card.cardType !== "expand"
                Layout.fillWidth: true
                text: card.proxyType
                font: AppTheme.bodySmall
                elide: Text.ElideRight
            }
            DelayBadge {
                kind: card.badgeKind
                text: card.badgeText
                colour: card.badgeColour
                onTestRequested: card.testRequested()
            }
            Item { visible: card.cardType === "expand"; Layout.fillWidth: true }
        }
    }
}
