import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Tarvix.L10n
import Tarvix.Widgets

// The gallery's scenes: "cards" (plain and filled, selected and not, on
// the surface colour), "variants" (the card variants, a block of grouped
// rows, the selected badge on a card, a quota), "sheet" (a side sheet over
// the dimmed page) and "dialog" (a TextEditDialog whose validator refused
// its text); "charts" (a ring of the upload and download totals and a
// line of the recent speeds, fed by "traffic" lines from a core);
// "richtext" (a window frame with its title strip, the pre-release ribbon,
// Markdown and plain bodies), "toasts" (a success and an error toast),
// "empty" and "flag" (an empty state, flag emoji before town names),
// "reorder" (the reorder grid mid-drag) and "find" (the code editor's
// find panel over a plain editor, on the second of three matches).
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
                // "sheet" and "dialog" open over the cards.
                sourceComponent: ({ variants: variants, charts: charts, reorder: reorderScene, find: findScene })[window.scene]
                    || window.textScenes[window.scene] || window.emojiScenes[window.scene] || cards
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

    // Rich text, toasts and the window frame.
    readonly property var textScenes: ({ richtext: richTextScene, toasts: toastScene })
    Component {
        id: richTextScene
        PreReleaseBanner {
            isPreRelease: true
            WindowFrame {
                anchors.fill: parent
                titleBar: Component {
                    Rectangle {
                        color: WidgetPalette.surfaceContainerHigh
                        Text {
                            x: 16
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Title Strip"
                            font.pixelSize: 16
                            color: WidgetPalette.onSurface
                        }
                    }
                }
                Column {
                    x: 24
                    y: 16
                    width: 672
                    spacing: 24
                    RichContentText {
                        width: parent.width
                        text: "# Maintenance Notice\n\nNodes restart at **02:00**. Read [the guide](https://guide.example/x) "
                              + "or run `status`.\n\n- Renew early\n- Keep the app updated\n\n> Thank you for waiting"
                    }
                    RichContentText {
                        width: parent.width
                        text: "Plain notice: visit www.example.com. Mirror (https://mirror.example/p) stays up."
                    }
                    RichContentText {
                        width: parent.width
                        text: "<p>Html body with an image <img src=\"http://127.0.0.1:9/x.png\"> removed.</p>"
                    }
                }
            }
        }
    }
    Component {
        id: toastScene
        Column {
            PanelToastCard { width: 720; message: "Saved the plan settings"; type: "success" }
            PanelToastCard { width: 720; message: "Payment failed, try again later"; type: "error" }
        }
    }

    // Empty states and emoji text: "empty" (the proxies page's empty state),
    // "flag" (proxy names with flag emoji, a keycap and a ZWJ sequence).
    readonly property var emojiScenes: ({ empty: emptyScene, flag: flagScene })
    Component {
        id: emptyScene
        NullStatus {
            label: L10n.nullTip(L10n.proxies)
            illustration: Component { EmptyIllustration { kind: "proxy" } }
        }
    }
    Component {
        id: flagScene
        Column {
            x: 40
            y: 40
            spacing: 24
            Repeater {
                model: ["🇯🇵 Tokyo", "🇩🇪 Berlin", "1️⃣ Relay 👩‍💻 🏳️‍🌈"]
                EmojiText {
                    required property string modelData
                    text: modelData
                    style: Qt.font({ family: AppTheme.bodyMedium.family, pixelSize: 40 })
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

    // ---- Charts: the dashboard's two traffic charts over a core's samples ----
    // Samples as the app keeps them: the last 30 speeds and the totals.
    property var speeds: []
    property var totals: ({ up: 0, down: 0 })
    property int samples: 0
    // "charts-hold": samples are ignored until "charts" again, and once the
    // ring's change is over the state drawn is logged, then "ready".
    property bool chartsHeld: false
    function traffic(text) {
        if (chartsHeld)
            return
        const t = JSON.parse(text)
        speeds = speeds.concat([{ up: t.up, down: t.down }]).slice(-30)
        totals = { up: t.upTotal, down: t.downTotal }
        samples += 1
        console.log("chart-sample", samples, text)
    }
    Timer {
        id: chartsSettle
        interval: 500
        onTriggered: {
            console.log("chart-state", JSON.stringify({ totals: window.totals, speeds: window.speeds }))
            window.settle()
        }
    }
    Component {
        id: charts
        Item {
            TrafficRingChart {
                objectName: "ring"
                x: 40
                y: 40
                width: 240
                height: 240
                duration: 300
                segments: [{ value: window.totals.up + 1, colour: "#e53935" },
                           { value: window.totals.down + 1, colour: "#43a047" }]
            }
            MorphingStarIndicator {
                x: 360
                y: 40
                width: 64
                height: 64
            }
            TurningIcon {
                x: 460
                y: 60
                isExpanded: window.samples % 2 === 1
            }
            TrafficLineChart {
                objectName: "line"
                x: 40
                y: 340
                width: 640
                height: 300
                points: window.speeds.map((t, i) => ({ x: i, y: t.up + t.down }))
            }
        }
    }

    // The reorder grid in the middle of a drag: "One" (the first card) held
    // over "Three", the others slid to their predicted slots. Three columns
    // of 200 from x 40 with gaps of 20; the first row 100 high at y 40.
    property Item reorderGrid: null
    Component {
        id: reorderScene
        Item {
            ReorderGrid {
                id: grid
                x: 40
                y: 40
                width: 640
                height: 600
                crossAxisCount: 3
                mainAxisSpacing: 20
                crossAxisSpacing: 20
                items: ["One", "Two", "Three", "Four", "Five"].map(function (name, i) {
                    return { name: name, crossAxisCellCount: i === 3 ? 2 : 1, content: reorderCard }
                })
                Component.onCompleted: window.reorderGrid = grid
            }
        }
    }
    Component {
        id: reorderCard
        Rectangle {
            property var gridItem
            implicitHeight: 100
            radius: 14
            color: WidgetPalette.surfaceContainerHigh
            Label {
                anchors.centerIn: parent
                text: parent.gridItem ? parent.gridItem.name : ""
                font.pixelSize: 28
                color: WidgetPalette.onSurface
            }
        }
    }
    function holdReorderCard() {
        const grid = reorderGrid
        grid.staggered.forceLayout()
        grid.startDrag(0)
        const three = grid.entries.itemAt(2)
        grid.feedback.source = grid.entries.itemAt(0)
        // As a pointer held over Three's middle: the hover settles (300 ms),
        // then the others slide.
        grid.feedback.Drag.hotSpot = Qt.point(100, 50)
        grid.feedback.x = three.x
        grid.feedback.y = three.y
        grid.afterRelayout = function () { window.settle() }
    }

    // Closes what is open, then shows the scene in the theme.
    function show(name, isDark) {
        if (name === "charts-hold" || (name === "charts" && scene === "charts")) {
            ready = false
            chartsHeld = name === "charts-hold"
            return chartsHeld ? chartsSettle.restart() : settle()
        }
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
        if (scene === "reorder")
            return Qt.callLater(holdReorderCard)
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
