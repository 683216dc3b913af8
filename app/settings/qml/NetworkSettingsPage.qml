// The "Network" page: the system proxy with its bypass list, then TUN and
// its stack. Rows only store; the shell's listeners set the system proxy
// and authorise TUN. A dismissed dialog or editor stores nothing.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "networkSettingsPage"
    readonly property alias model: rows.model
    readonly property alias list: rows.list

    CommonScaffold {
        anchors.fill: parent
        title: L10n.network

        NetworkSettingsRows {
            id: rows
            anchors.fill: parent
        }
    }
}
