import QtQuick
import Tarvix.Widgets

// The stack under the three switchers: the current child on top, outgoing
// ones under it until their way out ends. A child is its component and its
// key; the same pair again starts nothing.
Item {
    id: root

    property Component child
    property var childKey
    property string kind: "fadeThrough"
    property int alignment: Qt.AlignCenter
    readonly property alias stack: stack
    readonly property alias count: repeater.count

    clip: true
    implicitWidth: {
        let w = 0
        for (let i = 0; i < repeater.count; ++i) {
            const item = repeater.itemAt(i)
            if (item) w = Math.max(w, item.implicitWidth)
        }
        return w
    }
    implicitHeight: {
        let h = 0
        for (let i = 0; i < repeater.count; ++i) {
            const item = repeater.itemAt(i)
            if (item) h = Math.max(h, item.implicitHeight)
        }
        return h
    }

    function itemAt(i) {
        return repeater.itemAt(i)
    }
    // Set up first: initial values arrive one by one and are one child.
    property bool completed: false
    function show() {
        if (completed && child) stack.show(child, childKey)
    }
    onChildChanged: show()
    onChildKeyChanged: show()
    Component.onCompleted: {
        completed = true
        show()
    }

    SwitcherStack {
        id: stack
        kind: root.kind
    }

    Repeater {
        id: repeater
        model: stack
        delegate: Loader {
            required property var model
            required property int index
            sourceComponent: model.component
            enabled: !model.leaving
            z: index
            opacity: model.opacity
            scale: model.scale
            rotation: model.rotation
            x: (root.alignment & Qt.AlignRight) ? root.width - width
               : (root.alignment & Qt.AlignHCenter) ? (root.width - width) / 2 : 0
            y: (root.alignment & Qt.AlignBottom) ? root.height - height
               : (root.alignment & Qt.AlignVCenter) ? (root.height - height) / 2 : 0
        }
    }
}
