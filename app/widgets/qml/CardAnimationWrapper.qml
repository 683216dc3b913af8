import QtQuick
import Tarvix.Widgets

// Plays a card's 300 ms fade-and-grow entry once, when it is first shown
// (not at creation: a card made hidden waits for its show).
CardFadeScaleTransition {
    id: root

    readonly property alias entry: entry

    animation: entry.value
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "CardAnimationWrapper"
        owned: [entry]
        onFirstShown: entry.start()
    }

    ClockAnimation {
        id: entry
        objectName: "entryController"
        curve: "easeInOut"
    }
}
