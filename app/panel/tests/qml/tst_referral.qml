import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel
import Tarvix.Widgets
import Tarvix.Testing.Panel

// "Invite Friends" offscreen over scripted answers: the overview figures,
// the codes and the link, the tabs, the commission log's footer and pages,
// the actions tab with and without withdrawals, the transfer and withdraw
// sheets, and answers after the page closed.
Item {
    id: root
    width: 520
    height: 760

    Navigator { id: nav; anchors.fill: parent }
    Component { id: pageShape; ReferralPage { anchors.fill: parent } }
    SignalSpy { id: toasts; signalName: "toastShown" }

    function logs(n) {
        const out = []
        for (let i = 0; i < n; ++i)
            out.push({ trade_no: "ABCDEFGHIJKLM" + i, get_amount: 1234, order_amount: 5000, created_at: 1700000000 })
        return out
    }
    function answerAll(panelType) {
        PageAnswers.setAnswer("config", { status: 1, data: { currency_symbol: "$", inviteUrl: "https://site.example/",
                                                             withdraw_methods: ["alipay", "USDT"], panelType: panelType || "v2board" } })
        PageAnswers.setAnswer("invite", { status: 1, codes: [{ code: "X1" }, "X2"], invite_users: 7.9,
                                          invite_commission_rate: 12.6, invite_commission_balance: 2000,
                                          invite_get_amount: 50000, invite_uncheck_commission_balance: 99 })
        PageAnswers.setAnswer("inviteDetails", { data: logs(10), total: 25 })
    }

    TestCase {
        name: "Referral"
        when: windowShown

        function init() {
            Routes.navigatorKey = nav
            PanelToast.lifetime = 100000
            PageAnswers.reset()
            PageAnswers.signIn("tok-quick")
            toasts.clear()
        }
        function cleanup() {
            PageAnswers.release()
            while (nav.pop(undefined)) {}
            tryCompare(nav, "depth", 0)
            tryVerify(function () { return root.Overlay.overlay.children.length === 0 }, 3000)
            PanelToast.lifetime = 2800
        }
        // The pager has come to rest on the tab (taps land where they look).
        function settled(page, index) {
            const view = page.pager.contentItem
            tryVerify(function () { return Math.abs(view.contentX - view.originX - index * view.width) < 1 })
        }
        function loaded(panelType) {
            answerAll(panelType)
            const page = createTemporaryObject(pageShape, root)
            toasts.target = page
            tryCompare(page.referral, "isLoading", false)
            return page
        }

        function test_overview_figures() {
            PageAnswers.hold()
            const page = createTemporaryObject(pageShape, root)
            verify(findChild(page, "referralLoading").visible)
            verify(!findChild(page, "referralPager").visible)
            answerAll()
            PageAnswers.release()
            tryCompare(page.referral, "isLoading", false)
            compare(PageAnswers.lastParams("invite").token, "tok-quick")
            compare(findChild(findChild(page, "statInvited"), "statValue").text, "7 人")
            compare(findChild(findChild(page, "statRate"), "statValue").text, "13%")
            compare(findChild(findChild(page, "statPending"), "statValue").text, "$0.99")
            compare(findChild(findChild(page, "statTotal"), "statValue").text, "$500.00")
            compare(findChild(findChild(page, "statBalance"), "statValue").text, "$20.00")
        }

        function test_codes_select_copy_and_link() {
            const page = loaded()
            page.showTab(1)
            compare(page.pager.currentIndex, 1)
            compare(page.referral.tabIndex, 1)
            settled(page, 1)
            const first = findChild(page, "inviteCode0")
            const second = findChild(page, "inviteCode1")
            verify(first.selected)
            verify(!second.selected)
            compare(findChild(page, "inviteLink").text, "https://site.example/#/register?code=X1")
            mouseClick(second)
            tryVerify(function () { return second.selected && !first.selected })
            compare(findChild(page, "inviteLink").text, "https://site.example/#/register?code=X2")
            mouseDoubleClickSequence(second)
            compare(PageAnswers.copied(), "X2")
            compare(toasts.signalArguments[toasts.count - 1][0], "Copied invite code X2")
        }

        function test_no_codes_and_generation() {
            answerAll()
            PageAnswers.setAnswer("invite", { status: 1, codes: [] })
            const page = createTemporaryObject(pageShape, root)
            toasts.target = page
            tryCompare(page.referral, "isLoading", false)
            page.showTab(1)
            verify(findChild(page, "noInviteCodes").visible)
            verify(findChild(page, "inviteLinkHint").visible)
            verify(!findChild(page, "copyInviteLink").visible)
            PageAnswers.setAnswer("newInviteCode", { status: 1 })
            PageAnswers.hold()
            page.referral.generateCode()
            const button = findChild(page, "generateCode")
            compare(button.text, "Generating...")
            verify(!button.enabled)
            PageAnswers.setAnswer("invite", { status: 1, codes: ["NEW1"] })
            PageAnswers.release()
            tryCompare(page.referral, "generating", false)
            compare(page.referral.selectedCode, "NEW1")
            verify(findChild(page, "copyInviteLink").visible)
        }

        function test_error_view_and_retry() {
            PageAnswers.setAnswer("invite", { status: 0 })
            const page = createTemporaryObject(pageShape, root)
            tryCompare(page.referral, "isLoading", false)
            verify(findChild(page, "referralError").visible)
            compare(findChild(page, "referralErrorText").text, "Load failed")
            verify(findChild(page, "referralTabs").visible)
            answerAll()
            mouseClick(findChild(page, "referralRetry"))
            tryCompare(page.referral, "isLoading", false)
            verify(!findChild(page, "referralError").visible)
            verify(findChild(page, "referralPager").visible)
        }

        function test_commission_log_footer_and_pages() {
            const page = loaded()
            compare(PageAnswers.count("inviteDetails"), 0)
            mouseClick(findChild(page, "referralTab3"))
            compare(page.referral.tabIndex, 3)
            tryCompare(page.referral, "logsLoading", false)
            settled(page, 3)
            compare(PageAnswers.count("inviteDetails"), 1)
            compare(PageAnswers.lastParams("inviteDetails").current, "1")
            compare(findChild(page, "logsTotal").text, "Total 25 records")
            compare(findChild(page, "logsPageText").text, "1 / 3")
            const previous = findChild(page, "logsPrevious")
            verify(!previous.enabled)
            mouseClick(previous)
            compare(PageAnswers.count("inviteDetails"), 1)
            mouseClick(findChild(page, "logsNext"))
            tryCompare(page.referral, "logsLoading", false)
            compare(PageAnswers.lastParams("inviteDetails").current, "2")
            compare(findChild(page, "logsPageText").text, "2 / 3")
            const row = findChild(page, "commissionRow0")
            compare(findChild(row, "recordTradeNo").text, "ABCDEFGH\u2026KLM0")
            compare(findChild(row, "recordCommission").text, "+$12.34")
            PageAnswers.setAnswer("inviteDetails", { data: [], total: 0 })
            page.referral.fetchLogs(1)
            tryCompare(page.referral, "logsLoading", false)
            verify(findChild(page, "logsEmpty").visible)
            verify(!findChild(page, "logsPageText").visible)
            compare(findChild(page, "logsTotal").text, "Total 0 records")
        }

        function test_actions_tab_hides_withdrawal_for_sspanel() {
            let page = loaded()
            page.showTab(2)
            verify(findChild(page, "withdrawSection").visible)
            verify(!findChild(page, "noWithdrawMethods").visible)
            compare(findChild(page, "actionsAvailable").text, "$20.00")
            page.destroy()
            page = loaded("SSPanel-Uim")
            page.showTab(2)
            verify(findChild(page, "openTransfer").visible)
            verify(!findChild(page, "withdrawSection").visible)
        }

        function test_transfer_sheet() {
            const page = loaded()
            const route = page.openTransfer()
            tryVerify(function () { return route.content !== null })
            const sheet = route.content
            compare(sheet.available, 20)
            compare(findChild(sheet, "transferAvailable").text, "Available Balance: $20.00")
            sheet.amountField.text = "20.01"
            sheet.confirm()
            compare(toasts.signalArguments[toasts.count - 1][0], "Insufficient balance")
            sheet.amountField.text = "NaN"
            sheet.confirm()
            compare(toasts.signalArguments[toasts.count - 1][0], "Please enter a valid amount")
            compare(PageAnswers.count("transfer"), 0)
            PageAnswers.setAnswer("transfer", { status: 1 })
            PageAnswers.hold()
            sheet.amountField.text = "20"
            sheet.confirm()
            verify(sheet.submitting)
            verify(!findChild(sheet, "transferConfirm").enabled)
            PageAnswers.release()
            tryVerify(function () { return route.done })
            compare(PageAnswers.lastParams("transfer").transfer_amount, "20.0")
        }

        function test_withdraw_sheet() {
            const page = loaded()
            const route = page.openWithdraw()
            tryVerify(function () { return route.content !== null })
            const sheet = route.content
            compare(sheet.selectedMethod, "alipay")
            mouseClick(findChild(sheet, "methodChip1"))
            compare(sheet.selectedMethod, "USDT")
            sheet.confirm()
            compare(toasts.signalArguments[toasts.count - 1][0], "Account cannot be empty")
            PageAnswers.setAnswer("withdraw", { status: 0, msg: "维护中" })
            sheet.accountField.text = "addr"
            PageAnswers.hold()
            sheet.confirm()
            verify(sheet.submitting)
            sheet.choose("alipay")
            compare(sheet.selectedMethod, "USDT")
            PageAnswers.release()
            tryCompare(sheet, "submitting", false)
            verify(!route.done)
            compare(PageAnswers.lastParams("withdraw").withdraw_method, "USDT")
        }

        function test_answers_after_the_page_closed_change_nothing() {
            answerAll()
            PageAnswers.hold()
            const page = pageShape.createObject(root)
            toasts.target = page
            page.referral.generateCode()
            let gone = false
            page.Component.destruction.connect(function () { gone = true })
            page.destroy()
            tryVerify(function () { return gone })
            PageAnswers.release()
            tryVerify(function () { return PageAnswers.pending() === 0 })
            compare(toasts.count, 0)
        }
    }
}
