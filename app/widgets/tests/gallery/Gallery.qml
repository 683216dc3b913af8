import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Tarvix.Widgets

// The gallery's scenes: "cards" (plain and filled, selected and not, on
// the surface colour), "sheet" (a side sheet over the dimmed page) and
// "dialog" (a TextEditDialog whose validator refused its text).
Window {
    id: window
    width: 720
    height: 720
    minimumWidth: 720
    maximumWidth: 720
    minimumHeight: 720
    maximumHeight: 720
    visible: true
    title: "Tarvix widgets gallery"

    property string scene: "cards"
    property bool dark: false
    property bool ready: false

    Material.theme: dark ? Material.Dark : Material.Light
    color: WidgetPalette.surface

    Component.onCompleted: AppTheme.dark = dark

    // The scene is up: one more frame, then the gallery says "ready".
    function settle() {
        ready = true
        update()
    }

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: page
        Component.onCompleted: Routes.navigatorKey = root
    }

    Component {
        id: page
        Rectangle {
            color: WidgetPalette.surface
            GridLayout {
                anchors.fill: parent
                anchors.margins: 40
                columns: 2
                rowSpacing: 40
                columnSpacing: 40
                Repeater {
                    model: [{ type: "plain", selected: false }, { type: "filled", selected: false },
                            { type: "plain", selected: true }, { type: "filled", selected: true }]
                    CommonCard {
                        required property var modelData
                        objectName: "card_" + modelData.type + (modelData.selected ? "_selected" : "")
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        type: modelData.type
                        isSelected: modelData.selected
                        info: ({ label: modelData.type + (modelData.selected ? " selected" : "") })
                    }
                }
            }
        }
    }

    Component {
        id: sheet
        Rectangle {
            color: WidgetPalette.surface
            Label {
                x: 24
                y: 24
                text: "Gallery Sheet"
                font.pixelSize: 28
                color: WidgetPalette.onSurface
            }
        }
    }

    Component {
        id: textDialog
        TextEditDialog {
            title: "Edit Address"
            value: "example.org"
            labelText: "Address"
            validator: function (text) { return text.indexOf("://") > 0 ? undefined : "Needs a scheme" }
        }
    }

    // Closes what is open, then shows the scene in the theme.
    function show(name, isDark) {
        ready = false
        closeAll(function () {
            scene = name
            dark = isDark
            AppTheme.dark = isDark
            open()
        })
    }
    function closeAll(next) {
        const route = root.currentRoute
        if (!route)
            return next()
        route.then(function () { closeAll(next) })
        root.pop(undefined)
    }
    function open() {
        let route = null
        if (scene === "sheet")
            route = Routes.showSideSheet(sheet, { maxWidth: 360 }, root, false)
        else if (scene === "dialog")
            route = Routes.showCommonDialog(textDialog, false)
        if (!route)
            return settle()
        route.popup.openedChanged.connect(function () {
            if (!route.popup.opened || ready)
                return
            if (route.content.submit !== undefined)
                route.content.submit()  // refused: the message shows under the field
            settle()
        })
    }

    Timer {
        interval: 0
        running: true
        onTriggered: window.open()
    }
}
