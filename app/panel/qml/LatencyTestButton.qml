// The node list's latency button: enabled whenever the host gives it a
// handler (the host ignores taps while its test runs).
import QtQuick
import Tarvix.Panel

SquareIconBusyButton {
    objectName: "latencyTestButton"
    glyph: "\u23F1"
    enabled: typeof handler === "function"
}
