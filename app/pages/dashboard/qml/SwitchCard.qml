// TUN, VPN and system proxy: "Options" and a switch. The switch only
// writes the setting; the press opens the options sheet with the network
// settings' rows of the card's kind.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets
import Tarvix.L10n

CardFrame {
    id: card
    property var cards
    property string kind
    readonly property bool isTun: kind === "tunButton"
    readonly property bool isVpn: kind === "vpnButton"
    glyph: isVpn || isTun ? "\u223F" : "\u21C4"
    titleKey: isTun ? "tun" : (isVpn ? "" : "systemProxy")
    titleText: isVpn ? "VPN" : ""
    pressable: true
    onPressed: Routes.openSheet(card, optionsSheet)

    RowLayout {
        anchors.fill: parent
        Label {
            Layout.fillWidth: true
            text: L10n.message("options")
            font: AppTheme.bodySmall
            opacity: 0.6
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Switch {
            objectName: "switch_" + card.kind
            checked: !card.cards ? false : card.isTun ? card.cards.tunEnabled
                                         : card.isVpn ? card.cards.vpnEnabled : card.cards.systemProxy
            onToggled: {
                if (!card.cards) return
                if (card.isTun) card.cards.setTunEnabled(checked)
                else if (card.isVpn) card.cards.setVpnEnabled(checked)
                else card.cards.setSystemProxy(checked)
            }
        }
    }

    // The quick-settings sheet: the network settings' own rows (TUN: the
    // switch and the stack; system proxy: the switch and the bypass list;
    // VPN: its two switches and the stack).
    readonly property var sheetFields: isTun ? ["tun", "stack"]
                                     : isVpn ? ["vpn", "vpnSystemProxy", "stack"] : ["systemProxy", "bypassDomain"]
    Component {
        id: optionsSheet
        SheetScaffold {
            title: card.isVpn ? "VPN" : L10n.message(card.isTun ? "tun" : "systemProxy")
            body: Loader {
                objectName: "quickSettingsRows"
                Component.onCompleted: setSource("qrc:/qt/qml/Tarvix/Settings/NetworkSettingsRows.qml",
                                                 { fields: card.sheetFields, sectioned: false })
            }
        }
    }
}
