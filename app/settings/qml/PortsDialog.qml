// The local listening ports: the mixed port always, the four optional ones
// behind the expand button. Each field is checked as it is edited; Submit
// (or Enter) stores the five ports, Reset asks and restores the defaults.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

CommonDialog {
    id: dialog
    objectName: "portsDialog"
    title: L10n.port

    property bool showMore: false
    readonly property var labels: [L10n.mixedPort, L10n.port, L10n.socksPort, L10n.redirPort, L10n.tproxyPort]
    property var texts: ports.texts.slice()
    property var messages: ["", "", "", "", ""]

    PortsDialogModel {
        id: ports
        onCloseRequested: dialog.pop()
    }

    function checkField(i) {
        const next = messages.slice()
        next[i] = ports.check(i, labels[i], texts)
        messages = next
        return next[i].length === 0
    }
    function setText(i, text) {
        const next = texts.slice()
        next[i] = text
        texts = next
        for (let j = 0; j < 5; ++j)
            if (j === 0 || showMore) checkField(j)
    }
    function submit() {
        let valid = true
        for (let i = 0; i < 5; ++i)
            if (i === 0 || showMore) valid = checkField(i) && valid
        if (!valid) return false
        if (!ports.submit(texts)) return false
        dialog.pop(true)
        return true
    }

    Item {
        width: dialog.boxWidth
        height: column.implicitHeight + 8
        clip: true
        Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.25, 0.46, 0.45, 0.94, 1, 1] } }

        ColumnLayout {
            id: column
            y: 8
            width: parent.width
            spacing: 24
            Repeater {
                model: 5
                delegate: EditField {
                    required property int index
                    objectName: "portField" + index
                    visible: index === 0 || dialog.showMore
                    Layout.fillWidth: true
                    labelText: dialog.labels[index]
                    text: dialog.texts[index]
                    message: dialog.messages[index]
                    maxLines: 1
                    onTextChanged: if (text !== dialog.texts[index]) dialog.setText(index, text)
                    onSubmitted: dialog.submit()
                }
            }
        }
    }

    actions: [
        RowLayout {
            width: dialog.boxWidth
            ToolButton {
                objectName: "portsMore"
                text: dialog.showMore ? "\u25B2" : "\u25BC"
                onClicked: dialog.showMore = !dialog.showMore
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "portsReset"
                flat: true
                text: L10n.reset
                onClicked: ports.reset()
            }
            Button {
                objectName: "portsSubmit"
                flat: true
                text: L10n.submit
                onClicked: dialog.submit()
            }
        }
    ]
}
