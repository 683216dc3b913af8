import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel
import Tarvix.Widgets
import Tarvix.Testing.Panel

// The ticket pages offscreen over scripted panel answers: the list's rows,
// empty and error views, the new-ticket form's priority and checks, the
// conversation with plain-text bubbles, the reply bar and the close
// confirmation, and answers that arrive after a page closed.
Item {
    id: root
    width: 480
    height: 720

    Navigator { id: nav; anchors.fill: parent }
    Component { id: listShape; TicketListPage { anchors.fill: parent } }
    Component { id: newShape; NewTicketPage { anchors.fill: parent } }
    Component { id: detailShape; TicketDetailPage { anchors.fill: parent } }
    SignalSpy { id: toasts; signalName: "toastShown" }

    readonly property var twoTickets: ({ status: 1, data: [
        { id: 1, subject: "Cannot connect", status: 0, reply_status: 1, created_at: 1700000000 },
        { id: 2, subject: "<img src='http://127.0.0.1:9/x.png'><b>bold</b>", status: 1, created_at: "2024-05-01 08:00:00" },
        { id: 3, subject: "Awaiting me", status: 0, reply_status: 0 }
    ] })

    TestCase {
        name: "Tickets"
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
            // Closed popups leave the overlay before the next test taps.
            tryVerify(function () { return root.Overlay.overlay.children.length === 0 }, 3000)
            PanelToast.lifetime = 2800
        }

        function test_list_rows_chips_and_plain_subjects() {
            PageAnswers.setAnswer("ticket", root.twoTickets)
            const page = createTemporaryObject(listShape, root)
            tryCompare(page.ticketState, "loading", false)
            compare(PageAnswers.lastParams("ticket").token, "tok-quick")
            compare(PageAnswers.lastParams("ticket").safeVersion, "3.0")
            const list = findChild(page, "ticketList")
            verify(list.visible)
            compare(list.count, 3)
            const row0 = findChild(page, "ticketRow0")
            compare(findChild(row0, "ticketChipLabel").text, "Awaiting Staff")
            compare(String(findChild(row0, "ticketDot").color), "#10b981")
            const row1 = findChild(page, "ticketRow1")
            compare(findChild(row1, "ticketChipLabel").text, "Closed")
            compare(findChild(row1, "ticketDate").text, "2024/05/01")
            // The subject stays text: no image loads, no markup applies.
            const subject = findChild(row1, "ticketSubject")
            compare(subject.textFormat, Text.PlainText)
            verify(subject.text.indexOf("<img") === 0)
            compare(findChild(findChild(page, "ticketRow2"), "ticketChipLabel").text, "Awaiting You")
            verify(!findChild(page, "ticketsEmpty").visible)
            verify(!findChild(page, "ticketsError").visible)
        }

        function test_empty_error_and_retry() {
            PageAnswers.setAnswer("ticket", { status: 1, data: [] })
            const page = createTemporaryObject(listShape, root)
            tryCompare(page.ticketState, "loading", false)
            verify(findChild(page, "ticketsEmpty").visible)
            verify(findChild(page, "newTicketEmpty").visible)
            PageAnswers.setAnswer("ticket", { status: 0, msg: "维护中" })
            mouseClick(findChild(page, "ticketsRefresh"))
            tryCompare(page.ticketState, "loading", false)
            verify(findChild(page, "ticketsError").visible)
            compare(findChild(page, "ticketsErrorText").text, "维护中")
            PageAnswers.setAnswer("ticket", root.twoTickets)
            mouseClick(findChild(page, "ticketsRetry"))
            tryCompare(page.ticketState, "loading", false)
            verify(findChild(page, "ticketList").visible)
        }

        function test_spinner_while_loading_and_refresh_inert() {
            PageAnswers.hold()
            const page = createTemporaryObject(listShape, root)
            verify(findChild(page, "ticketsLoading").visible)
            verify(!findChild(page, "ticketList").visible)
            mouseClick(findChild(page, "ticketsRefresh"))
            compare(PageAnswers.count("ticket"), 1)
            PageAnswers.release()
            tryCompare(page.ticketState, "loading", false)
        }

        function test_new_ticket_priority_checks_and_submit() {
            // The toasts only as signals: a shown one would take the next tap.
            Routes.navigatorKey = null
            const page = createTemporaryObject(newShape, root, { token: "tok-quick" })
            toasts.target = page
            compare(page.ticketState.level, 1)
            const high = findChild(page, "levelChip3")
            mouseClick(high)
            compare(page.ticketState.level, 3)
            compare(high.background.border.width, 2)
            compare(findChild(page, "levelChip1").background.border.width, 1)
            mouseClick(findChild(page, "ticketSubmit"))
            compare(toasts.count, 1)
            compare(toasts.signalArguments[0][0], "Please enter a subject")
            page.subjectField.text = "Help"
            mouseClick(findChild(page, "ticketSubmit"))
            compare(toasts.signalArguments[1][0], "Please enter a description")
            compare(PageAnswers.count("ticketSave"), 0)

            let submitted = 0
            page.onSubmitted = function () { ++submitted }
            page.messageField.text = "It stopped working"
            PageAnswers.setAnswer("ticketSave", { status: 1 })
            PageAnswers.hold()
            mouseClick(findChild(page, "ticketSubmit"))
            verify(page.ticketState.submitting)
            compare(findChild(page, "ticketSubmitLabel").text, "Submitting...")
            verify(!findChild(page, "ticketSubmit").enabled)
            PageAnswers.release()
            tryCompare(page.ticketState, "submitting", false)
            compare(submitted, 1)
            compare(PageAnswers.lastParams("ticketSave").level, "3")
            compare(PageAnswers.lastParams("ticketSave").subject, "Help")
        }

        function test_conversation_reply_and_close() {
            PageAnswers.setAnswer("ticket", root.twoTickets)
            const list = createTemporaryObject(listShape, root)
            tryCompare(list.ticketState, "loading", false)
            PageAnswers.setAnswer("ticket", { status: 1, data: {
                id: 1, subject: "Cannot connect", status: 0, message: [
                    { message: "It fails <script>alert(1)</script>", is_me: true, created_at: 1700000000 },
                    { message: "Please try node B", is_me: false, created_at: 1700000100 } ] } })
            const route = list.openTicket(0)
            tryVerify(function () { return route.content !== null })
            const page = route.content
            // The list lies above the navigator here, not below as in the app.
            list.visible = false
            tryCompare(page.ticketState, "loading", false)
            compare(PageAnswers.lastParams("ticket").id, "1")
            tryCompare(page.chat, "count", 2)
            const mine = findChild(page, "ticketBubble0")
            compare(findChild(mine, "bubbleAuthor").text, "Me")
            compare(findChild(mine, "bubbleText").textFormat, Text.PlainText)
            page.chat.positionViewAtIndex(1, ListView.Contain)
            tryVerify(function () { return page.chat.itemAtIndex(1) !== null })
            compare(findChild(page.chat.itemAtIndex(1), "bubbleAuthor").text, "Support")
            verify(findChild(page, "replyBar").visible)
            compare(findChild(page, "ticketStatusText").text, "Open")

            // A blank reply does nothing and keeps the field.
            page.replyField.text = "   "
            mouseClick(findChild(page, "ticketSend"))
            compare(PageAnswers.count("ticketReply"), 0)
            compare(page.replyField.text, "   ")
            PageAnswers.setAnswer("ticketReply", { status: 1 })
            page.replyField.text = "Thanks"
            PageAnswers.hold()
            mouseClick(findChild(page, "ticketSend"))
            verify(page.ticketState.sending)
            verify(!findChild(page, "ticketSend").enabled)
            PageAnswers.release()
            tryCompare(page.ticketState, "sending", false)
            compare(page.replyField.text, "")

            // Close: a cancelled dialog sends nothing; a confirmed one closes.
            let dialog = page.askClose()
            tryVerify(function () { return dialog.content !== null })
            mouseClick(findChild(dialog.content, "closeTicketCancel"))
            tryVerify(function () { return dialog.done })
            compare(PageAnswers.count("ticketClose"), 0)
            PageAnswers.setAnswer("ticketClose", { status: 1 })
            PageAnswers.setAnswer("ticket", { status: 1, data: { id: 1, subject: "Cannot connect", status: 1, message: [] } })
            dialog = page.askClose()
            tryVerify(function () { return dialog.content !== null })
            mouseClick(findChild(dialog.content, "closeTicketConfirm"))
            tryCompare(page.ticketState, "closing", false)
            tryCompare(page.ticketState, "isOpen", false)
            compare(findChild(page, "ticketStatusText").text, "Closed")
            verify(!findChild(page, "replyBar").visible)
            verify(!findChild(page, "ticketCloseButton").visible)
        }

        function test_answers_after_the_page_closed_change_nothing() {
            PageAnswers.hold()
            const page = listShape.createObject(root)
            toasts.target = page
            const state = page.ticketState
            compare(PageAnswers.pending(), 1)
            let gone = false
            page.Component.destruction.connect(function () { gone = true })
            page.destroy()
            tryVerify(function () { return gone })
            PageAnswers.setAnswer("ticket", root.twoTickets)
            PageAnswers.release()
            tryVerify(function () { return PageAnswers.pending() === 0 })
            compare(toasts.count, 0)
            compare(nav.depth, 0)
        }
    }
}
