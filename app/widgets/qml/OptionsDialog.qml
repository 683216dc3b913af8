import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// One option out of `options`, as radio rows; it closes with the chosen
// option (undefined from the barrier). A long list opens at the current one.
CommonDialog {
    id: dialog
    objectName: "optionsDialog"

    property var options: []
    property var value
    property var textOf: function (option) { return String(option) }
    readonly property alias rows: rows

    contentPadding: ({ left: 8, top: 16, right: 8, bottom: 16 })

    Column {
        id: list
        width: dialog.boxWidth

        Repeater {
            id: rows
            model: dialog.options
            delegate: ListItem {
                required property var modelData
                width: list.width
                title: dialog.textOf(modelData)
                contentPadding: ({ left: 12, right: 16 })
                horizontalTitleGap: 8
                minVerticalPadding: 12
                titleAlignment: "center"
                delegate: RadioItem {
                    value: modelData
                    groupValue: dialog.value
                    onTap: dialog.pop(modelData)
                }
            }
        }

        // After the first frame: the current option's top at the top of
        // the box, at once.
        function scrollToCurrent() {
            const at = dialog.options.indexOf(dialog.value)
            const box = list.parent ? list.parent.parent : null
            if (at < 0 || !box || box.contentY === undefined)
                return
            const item = rows.itemAt(at)
            box.contentY = Math.max(0, Math.min(item.y, box.contentHeight - box.height))
        }
        property bool scrolled: false
        Connections {
            target: list.Window.window
            enabled: !list.scrolled
            function onFrameSwapped() {
                list.scrolled = true
                list.scrollToCurrent()
            }
        }
    }
}
