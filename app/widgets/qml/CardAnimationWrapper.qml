import QtQuick
import Tarvix.Widgets

// Plays a card's 300 ms fade-and-grow entry once, when it is first shown.
CardFadeScaleTransition {
    id: root

    readonly property alias entry: entry

    animation: entry.value
    Component.onCompleted: entry.start()

    ClockAnimation {
        id: entry
        curve: "easeInOut"
    }
}
