// The node list's sync button: disabled while busy.
import QtQuick
import Tarvix.Panel

SquareIconBusyButton {
    objectName: "nodeSyncButton"
    glyph: "\u21C5"
    enabled: !busy && typeof handler === "function"
}
