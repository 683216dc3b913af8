import QtQuick
import QtTest
import Tarvix.Panel

// The store's pages offscreen, without a panel (every request fails at
// once): what each shows by itself, the order sheet's rows and buttons,
// the plan card, the purchase question.
Item {
    id: root
    width: 800
    height: 900

    Component { id: cardShape; PlanCard { width: 360 } }
    Component { id: sheetShape; OrderConfirmPage { anchors.fill: parent } }
    Component { id: plansShape; PlansPage { anchors.fill: parent } }
    Component { id: purchaseShape; PlanPurchasePage { anchors.fill: parent } }
    Component { id: historyShape; OrderHistoryPage { anchors.fill: parent } }
    Component { id: questionShape; PurchaseConfirmDialog { anchors.fill: parent } }
    Component { id: pageButtonShape; PaginationButton {} }

    TestCase {
        name: "StorePages"
        when: windowShown

        function test_plan_card_current_and_other() {
            let runs = 0
            const current = createTemporaryObject(cardShape, root, { name: "Pro", lines: ["100 GB", "<b>Fast</b>"], current: true,
                                                                     handler: function () { ++runs } })
            verify(findChild(current, "currentPill").visible)
            compare(findChild(current, "planSelect").text, "Renew")
            mouseClick(findChild(current, "planSelect"))
            compare(runs, 1)
            const other = createTemporaryObject(cardShape, root, { name: "Basic", lines: [] })
            verify(!findChild(other, "currentPill").visible)
            compare(findChild(other, "planSelect").text, "Select")
        }

        function test_sheet_rows_and_flags() {
            let pays = 0, checks = 0, laters = 0
            const figures = { planName: "Pro", periodLabel: "Monthly", methodName: "Alipay", original: "¥11.00",
                              showDiscount: true, discount: "-¥2.00", showDeduction: true, deduction: "-¥1.00",
                              showFee: false, fee: "+¥0.00", free: false, payable: "¥8.00", payLabel: "Proceed to pay ¥8.00" }
            const sheet = createTemporaryObject(sheetShape, root, {
                figures: figures,
                pay: function () { ++pays }, paymentCompleted: function () { ++checks }, payLater: function () { ++laters }
            })
            verify(findChild(sheet, "rowDiscount").visible)
            verify(findChild(sheet, "rowDeduction").visible)
            verify(!findChild(sheet, "rowFee").visible)
            compare(findChild(sheet, "sheetPayable").text, "¥8.00")
            verify(findChild(sheet, "payButton").text.indexOf("Proceed to pay ¥8.00") >= 0)
            mouseClick(findChild(sheet, "payButton"))
            mouseClick(findChild(sheet, "paidButton"))
            mouseClick(findChild(sheet, "laterButton"))
            compare([pays, checks, laters], [1, 1, 1])
            // While checking out nothing acts; while checking payment, pay and later do.
            sheet.checkingOut = true
            mouseClick(findChild(sheet, "payButton"))
            mouseClick(findChild(sheet, "paidButton"))
            mouseClick(findChild(sheet, "laterButton"))
            compare([pays, checks, laters], [1, 1, 1])
            sheet.checkingOut = false
            sheet.checkingPayment = true
            mouseClick(findChild(sheet, "payButton"))
            mouseClick(findChild(sheet, "paidButton"))
            mouseClick(findChild(sheet, "laterButton"))
            compare([pays, checks, laters], [2, 1, 2])
        }

        function test_plans_page_without_a_panel_shows_an_empty_list() {
            const page = createTemporaryObject(plansShape, root)
            tryCompare(page.store, "loading", false)
            compare(findChild(page, "plansList").count, 0)
            verify(!findChild(page, "plansLoading").visible)
        }

        function test_purchase_page_offers_the_plans_periods() {
            const page = createTemporaryObject(purchaseShape, root, {
                planRecord: { id: 1, name: "Pro", month_price: 1000, year_price: 9600 }
            })
            tryCompare(page.purchase, "loadingMethods", false)
            compare(page.purchase.selectedPeriod, "month_price")
            verify(findChild(page, "period_year_price") !== null)
            verify(!findChild(page, "noPeriods").visible)
            verify(findChild(page, "noMethods").visible)
            mouseClick(findChild(page, "period_year_price"))
            compare(page.purchase.selectedPeriod, "year_price")
            const empty = createTemporaryObject(purchaseShape, root, { planRecord: { id: 2 } })
            verify(findChild(empty, "noPeriods").visible)
        }

        function test_purchase_question_answers() {
            const answers = []
            const dialog = createTemporaryObject(questionShape, root, { message: "Sure?" })
            dialog.answered.connect(function (ok) { answers.push(ok) })
            mouseClick(findChild(dialog, "confirmOk"))
            mouseClick(findChild(dialog, "confirmCancel"))
            mouseClick(dialog, 5, 5)
            compare(answers, [true, false, false])
        }

        function test_history_page_shows_the_error_and_retry() {
            const page = createTemporaryObject(historyShape, root)
            tryCompare(page.history, "loading", false)
            verify(page.history.error !== "")
            verify(findChild(page, "historyError").visible)
            verify(!findChild(page, "historyFooter").visible)
        }

        function test_pagination_button_disabled_is_inert() {
            let runs = 0
            const b = createTemporaryObject(pageButtonShape, root, { glyph: ">", handler: function () { ++runs } })
            mouseClick(b)
            b.enabled = false
            mouseClick(b)
            compare(runs, 1)
        }
    }
}
