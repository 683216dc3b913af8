import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Tarvix.Widgets

// The gallery's scenes: "cards" (plain and filled, selected and not, on
// the surface colour), "variants" (the card variants, a block of grouped
// rows, the selected badge on a card, a quota), "sheet" (a side sheet over
// the dimmed page) and "dialog" (a TextEditDialog whose validator refused
// its text), "find" (the code editor's find panel over a plain editor, on
// the second of three matches).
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
            Loader {
                anchors.fill: parent
                sourceComponent: window.scene === "variants" ? variants : window.scene === "find" ? findScene : cards
            }
        }
    }

    Component {
        id: cards
        Item {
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

    // Left column at x 40, right column at x 380, both 300 wide.
    Component {
        id: variants
        Item {
            Column {
                x: 24
                y: 40
                width: 332
                spacing: 16
                SelectableItemCard {
                    width: parent.width
                    isSelected: true
                    title: Component { Label { text: "Selected item"; font: AppTheme.bodyMedium } }
                }
                SelectableItemCard {
                    width: parent.width
                    title: Component { Label { text: "Other item"; font: AppTheme.bodyMedium } }
                }
                CommonCard {
                    objectName: "badgeCard"
                    x: 16
                    width: 300
                    height: 64
                    isSelected: true
                    Row {
                        x: 16
                        y: 20
                        spacing: 12
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Proxy A"
                            font: AppTheme.bodyMedium
                            color: WidgetPalette.onSurface
                        }
                        SelectedBadge { objectName: "badge" }
                    }
                }
                SubscriptionInfoView {
                    x: 16
                    width: 300
                    info: ({ upload: 536870912, download: 1073741824, total: 10737418240, expire: 0 })
                }
            }
            Column {
                x: 380
                y: 40
                width: 300
                Repeater {
                    model: ["First row", "Second row", "Third row"]
                    GroupedListRow {
                        id: groupRow
                        required property string modelData
                        required property int index
                        width: 300
                        isFirst: index === 0
                        isLast: index === 2
                        isSelected: index === 1
                        title: Component { Label { text: groupRow.modelData; font: AppTheme.bodyMedium } }
                    }
                }
            }
            Column {
                x: 380
                y: 300
                width: 300
                spacing: 16
                TextCard { width: 300; text: "A text card" }
                IconLabelCard { width: 300; info: ({ label: "An icon label card" }) }
                CommonCard {
                    width: 300
                    height: 80
                    info: ({ label: "A header label far too long for this card to hold" })
                }
            }
        }
    }

    // The find panel (desktop layout) over a plain editor: "DIRECT" three
    // times, the second current, case sensitive.
    Component {
        id: findScene
        Column {
            CodeFindPanel {
                id: findPanel
                objectName: "galleryFindPanel"
                width: parent.width
                controller: findEditor.findController
            }
            PlainCodeEditor {
                id: findEditor
                width: parent.width
                height: 400
                text: "rules:\n  - DOMAIN-SUFFIX,example.com,DIRECT\n  - GEOIP,CN,DIRECT,no-resolve\n"
                      + "  - IP-CIDR,10.0.0.0/8,Proxy\n  - MATCH,DIRECT\n"
            }
            Component.onCompleted: {
                findEditor.findController.openSearch()
                findEditor.findController.query = "DIRECT"
                findEditor.findController.caseSensitive = true
                findEditor.findController.next()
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
