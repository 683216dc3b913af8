// The core's state in the app bar: a check mark while connected, else the
// state with its icon; a press asks to restart the core.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.L10n

Button {
    id: button
    property var board
    readonly property string status: board ? board.coreStatus : "disconnected"
    objectName: "coreStatus_" + status
    highlighted: true
    flat: false
    ToolTip.visible: hovered
    ToolTip.text: L10n.message("coreStatus")
    text: status === "connected" ? "\u2714"
        : (status === "connecting" ? L10n.message("connecting") : "\u21BB " + L10n.message("disconnected"))
    Material.background: status === "connected" ? (WidgetPalette.dark ? "#1b3a2a" : "#e6f8ee")
                       : status === "disconnected" ? WidgetPalette.error : undefined
    Material.foreground: status === "connected" ? "#69F0AE"
                       : status === "disconnected" ? WidgetPalette.onError : undefined
    onClicked: {
        const key = board ? board.restartPrompt() : ""
        if (!key) return
        const route = Routes.showMessageDialog(L10n.message(key), L10n.message("tip"), true)
        route.then(function (ok) { if (ok === true) button.board.restartCore() })
    }
}
