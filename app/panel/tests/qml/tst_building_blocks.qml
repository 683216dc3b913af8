import QtQuick
import QtTest
import Tarvix.Panel

Item {
    id: root
    width: 400
    height: 400

    Component { id: badgeShape; LatencyBadge {} }
    Component { id: cardShape; CommissionRecordCard { width: 360 } }
    Component { id: storeShape; StoreButton { width: 300 } }
    Component { id: squareShape; SquareIconButton {} }

    TestCase {
        name: "BuildingBlocks"
        when: windowShown

        function test_badge_without_icon_shows_text_alone() {
            const badge = createTemporaryObject(badgeShape, root, { text: "Timeout" })
            const icon = findChild(badge, "badgeIcon")
            verify(!icon.visible)
            compare(findChild(badge, "badgeText").text, "Timeout")
            const withIcon = createTemporaryObject(badgeShape, root, { text: "Testing", glyph: "\u21BB" })
            verify(findChild(withIcon, "badgeIcon").visible)
            verify(withIcon.implicitWidth > badge.implicitWidth)
        }

        function test_commission_card_cuts_a_long_order_number() {
            const card = createTemporaryObject(cardShape, root, {
                currencySymbol: "¥",
                record: { tradeNo: "20240305123456789012", orderAmount: 30, commission: 3.5,
                          createdAt: new Date(2024, 2, 5, 10, 0) }
            })
            compare(findChild(card, "recordTradeNo").text, "20240305\u20269012")
            compare(findChild(card, "recordDate").text, "\u23F2 2024/03/05")
            compare(findChild(card, "recordCommission").text, "+¥3.50")
            compare(findChild(card, "recordOrderAmount").text, "Order ¥30.00")
        }

        function test_buttons_run_their_action() {
            let runs = 0
            const store = createTemporaryObject(storeShape, root, { label: "Store", handler: function () { ++runs } })
            mouseClick(store)
            const square = createTemporaryObject(squareShape, root, { glyph: "\u2190", handler: function () { ++runs } })
            mouseClick(square)
            compare(runs, 2)
            // No action: inert.
            const inert = createTemporaryObject(squareShape, root, { glyph: "\u2190" })
            mouseClick(inert)
            compare(runs, 2)
        }
    }
}
