import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Widgets

// The small views around the cards: a cut header label offers its text on a
// long press only, the variants report their presses (a check box on a card
// takes its own), a block of grouped rows rounds only its ends, and the
// quota view is empty without a total.
TestCase {
    id: testCase
    name: "CardVariants"
    width: 400
    height: 600
    visible: true
    when: windowShown

    Component {
        id: headerCard
        CommonCard {
            width: 160
            height: 100
            pressable: true
            property int presses: 0
            onPressed: presses++
        }
    }
    Component {
        id: titleText
        Label { text: "Row title" }
    }
    Component {
        id: selectable
        SelectableItemCard {
            width: 300
            title: titleText
            property var calls: []
            onTap: calls.push("tap")
            onSelectToggle: calls.push("toggle")
        }
    }
    Component {
        id: grouped
        GroupedListRow {
            width: 300
            title: titleText
            property var calls: []
            onEdit: calls.push("edit")
            onSelectToggle: calls.push("toggle")
        }
    }
    Component {
        id: quota
        SubscriptionInfoView { width: 300 }
    }
    Component {
        id: textCard
        TextCard {
            width: 200
            property int presses: 0
            onPressed: presses++
        }
    }
    Component {
        id: iconLabel
        IconLabelCard {
            width: 120
            property int presses: 0
            onPressed: presses++
        }
    }
    Component {
        id: badge
        SelectedBadge {}
    }

    function initTestCase() {
        FrameClock.useManualTime()
    }

    function label(card) {
        return findChild(card, "infoHeaderLabel")
    }

    function test_headerLabel_data() {
        return [{ tag: "cut", text: "A header label far wider than its card", cut: true },
                { tag: "short", text: "Short", cut: false }]
    }
    function test_headerLabel(data) {
        const c = createTemporaryObject(headerCard, testCase, { info: { label: data.text } })
        const l = label(c)
        compare(l.cut, data.cut)
        compare(l.truncated, data.cut)
        // A tap on the label is the card's either way.
        mouseClick(l, 5, l.height / 2)
        compare(c.presses, 1)
        if (data.cut) {
            mousePress(l, 5, l.height / 2)
            tryCompare(l, "tooltipShown", true, 3000)
            mouseRelease(l, 5, l.height / 2)
            compare(c.presses, 1)  // a long press is not a tap
        }
        compare(findChild(l, "tooltipArea").enabled, data.cut)  // a short label takes no long press
    }

    function test_selectableCard() {
        const c = createTemporaryObject(selectable, testCase, { isSelected: true })
        compare(c.card.radius, 18)
        compare(c.card.type, "filled")
        compare(c.implicitHeight, CardStyle.selectableItemMinHeight(AppTheme.bodyMediumHeight) + 8)
        mouseClick(c, 40, c.height / 2)
        mouseClick(c.checkbox)
        compare(c.calls, ["tap", "toggle"])
        compare(c.card.colours.background, CardStyle.colours("filled", true, true, WidgetPalette.dark,
            WidgetPalette.primary, WidgetPalette.onSecondaryContainer, WidgetPalette.onSurfaceVariant).background)
    }

    // Three rows: round top on the first, round bottom on the last, dividers
    // after the first and second.
    function test_groupOfThree() {
        const rows = [0, 1, 2].map(i => createTemporaryObject(grouped, testCase,
            { y: 80 * i, isFirst: i === 0, isLast: i === 2 }))
        const h = rows[0].height
        verify(h >= 56)
        compare(rows.map(r => [r.card.y, r.card.height - h]), [[0, 24], [-24, 48], [-24, 24]])
        rows.forEach(r => compare(r.card.radius, 24))
        compare(rows.map(r => r.divider.visible), [true, true, false])
        compare(rows[1].divider.x, 14)
        compare(rows[1].divider.width, 300 - 28)
    }

    function test_groupedPress_data() {
        return [{ tag: "edit", inSelectMode: false, isFlat: false, calls: ["edit", "toggle"] },
                { tag: "select mode", inSelectMode: true, isFlat: false, calls: ["toggle", "toggle"] },
                { tag: "flat", inSelectMode: false, isFlat: true, calls: ["toggle"] }]
    }
    function test_groupedPress(data) {
        const r = createTemporaryObject(grouped, testCase,
            { inSelectMode: data.inSelectMode, isFlat: data.isFlat, isFirst: true, isLast: true })
        mouseClick(r, 40, r.height / 2)
        mouseClick(r.checkbox)
        compare(r.calls, data.calls)
        if (data.isFlat) {
            compare(r.card.radius, 0)
            compare(r.card.y, 0)
            compare(r.card.height, r.height)
            compare(r.divider.visible, false)
        }
    }

    function test_quota_data() {
        return [{ tag: "none", info: null, shown: false },
                { tag: "no total", info: { upload: 5, download: 5, total: 0, expire: 0 }, shown: false },
                { tag: "long term", info: { upload: 512, download: 512, total: 4096, expire: 0 }, shown: true,
                  text: "1KB / 4KB · Long term effective", progress: 0.25 }]
    }
    function test_quota(data) {
        const q = createTemporaryObject(quota, testCase, { info: data.info })
        compare(q.shown, data.shown)
        if (!data.shown) {
            compare(q.implicitHeight, 0)
            return
        }
        compare(q.text, data.text)
        compare(q.progress, data.progress)
        verify(q.implicitHeight > 6 + 8 + 4)
    }

    function test_variantsAndBadge() {
        const t = createTemporaryObject(textCard, testCase, { text: "Some text" })
        mouseClick(t)
        compare(t.presses, 1)
        compare(t.card.type, "plain")
        const i = createTemporaryObject(iconLabel, testCase, { y: 100, isSelected: true,
            info: { label: "A label much longer than the card is wide" } })
        const l = findChild(i, "iconLabelCardLabel")
        verify(l.width <= 120 - 24, l.width)
        verify(l.lineCount > 1)
        mouseClick(i)
        compare(i.presses, 1)
        compare(i.card.isSelected, true)
        const b = createTemporaryObject(badge, testCase, { y: 300 })
        compare(b.width, 24)
        compare(b.color, CardStyle.selectedBadgeColour(WidgetPalette.primary, WidgetPalette.dark))
    }
}
