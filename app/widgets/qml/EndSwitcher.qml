import QtQuick

// The reverse curves of PopSwitcher, fading and growing from 0.4, held at
// the centre right.
AnimatedSwitcherStack {
    kind: "end"
    alignment: Qt.AlignRight | Qt.AlignVCenter
}
