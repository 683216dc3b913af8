import QtQuick

// A 300 ms fade-through between children: the old one fades out, then the
// new one fades in while growing from 92 %.
AnimatedSwitcherStack {
    kind: "fadeThrough"
    alignment: Qt.AlignLeft | Qt.AlignVCenter
}
