import QtQuick

// A child pops in turning its last fifth of a revolution, fading from 0.6
// and growing from 0 along the back-ease-out curve (it overshoots on
// purpose); the old one leaves along back-ease-in.
AnimatedSwitcherStack {
    kind: "pop"
    alignment: Qt.AlignCenter
}
