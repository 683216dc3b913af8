import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel
import Tarvix.Widgets

// The connect page, the account page, the notice and the announcements
// over a navigator, with the home fixture's stores, panel and clock.
Item {
    id: root
    width: 480
    height: 800

    Navigator { id: nav; anchors.fill: parent }
    Component { id: connectType; PanelConnectPage { width: 480; height: 760 } }
    Component { id: accountType; PanelAccountPage { width: 480; height: 760 } }
    Component { id: noticesType; AnnouncementCenterPage { width: 480; height: 760 } }

    TestCase {
        id: test
        name: "PanelHome"
        when: windowShown

        function init() {
            Routes.navigatorKey = nav
            PanelToast.lifetime = 100000
            home.reset()
        }
        function cleanup() {
            while (nav.pop(undefined)) {}
            tryCompare(nav, "depth", 0)
        }

        function find(item, name) {
            if (!item) return null
            if (item.objectName === name) return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const f = find(kids[i], name)
                if (f) return f
            }
            if (item.contentItem && item.contentItem !== item) return find(item.contentItem, name)
            return null
        }
        function findAll(item, name, out) {
            out = out || []
            if (!item) return out
            if (item.objectName === name) out.push(item)
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) findAll(kids[i], name, out)
            if (item.contentItem && item.contentItem !== item) findAll(item.contentItem, name, out)
            return out
        }
        function topDialog() {
            const r = nav.currentRoute
            return r ? r.content : null
        }
        function activePlan() {
            return { token: "tok", email: "a@b.c", planName: "Pro", expired: "2030-01-01 00:00:00", tfPercentage: 60 }
        }
        function expiredPlan() {
            return { token: "tok", email: "a@b.c", planName: "Pro", expired: "2020-01-01 00:00:00", tfPercentage: 60 }
        }

        function test_connect_starts_counts_and_stops() {
            home.cachePlan(activePlan())
            const page = createTemporaryObject(connectType, root)
            compare(find(page, "statusLine").text, "Disconnected")
            compare(find(page, "detailLine").text, "Tap the button to connect")
            compare(find(page, "nodeLabel").text, "Auto Select")
            page.model.tap()
            compare(home.statuses, ["start"])
            compare(find(page, "statusLine").text, "Connected")
            compare(find(page, "detailLine").text, "01:02:03")
            page.model.tap()
            compare(home.statuses, ["start", "stop"])
            // While connecting a tap changes nothing.
            home.connecting(true)
            compare(find(page, "statusLine").text, "Connecting...")
            page.model.tap()
            compare(home.statuses, ["start", "stop"])
            home.connecting(false)
        }

        function test_expired_plan_asks_and_a_renewed_one_closes_the_dialog() {
            home.cachePlan(expiredPlan())
            const page = createTemporaryObject(connectType, root)
            page.model.tap()
            compare(home.statuses, [])
            tryVerify(function () { return topDialog() && topDialog().objectName === "homeStatusDialog" })
            compare(find(topDialog(), "statusTitle").text, "Plan Expired")
            // A second tap while the dialog is open does not stack another.
            const depth = nav.depth
            // The panel renewed the plan: refresh closes the dialog.
            home.answer("sync", Object.assign({ status: 1 }, activePlan()))
            find(topDialog(), "statusRefresh").clicked()
            tryCompare(nav, "depth", depth - 1, 3000)
            page.model.tap()
            compare(home.statuses, ["start"])
            page.model.tap()
        }

        function test_the_notice_once_and_not_again_today() {
            home.answer("alert", { status: 1, title: "Maintenance", context: "<b>Tonight</b>", img: "file:///etc/passwd" })
            const page = createTemporaryObject(connectType, root)
            tryVerify(function () { return topDialog() && topDialog().objectName === "panelNoticeDialog" }, 3000)
            const dialog = topDialog()
            compare(find(dialog, "noticeTitle").text, "Maintenance")
            // A picture that is not http or https takes no space.
            compare(find(dialog, "noticeImage").height, 0)
            find(dialog, "noticeGotIt").clicked()
            tryCompare(nav, "depth", 0)
            compare(home.asked, ["alert"])
            // Within 15 minutes a second opening asks nothing.
            const second = createTemporaryObject(connectType, root)
            wait(1000)
            compare(home.asked, ["alert"])
            // 15 minutes later it asks again; "Don't show again today" keeps
            // it away until the date changes.
            home.setNow(1748736000000 + 900000)
            const third = createTemporaryObject(connectType, root)
            tryVerify(function () { return topDialog() && topDialog().objectName === "panelNoticeDialog" }, 3000)
            find(topDialog(), "noticeNotToday").clicked()
            tryCompare(nav, "depth", 0)
            home.setNow(1748736000000 + 3 * 900000)
            const fourth = createTemporaryObject(connectType, root)
            wait(1000)
            compare(home.asked, ["alert", "alert"])
            home.setNow(1748736000000 + 86400000)
            const fifth = createTemporaryObject(connectType, root)
            tryVerify(function () { return home.asked.length === 3 }, 3000)
        }

        function test_null_titles_show_nothing() {
            home.answer("alert", { status: 1, title: "null", context: "{}" })
            const page = createTemporaryObject(connectType, root)
            wait(1200)
            compare(home.asked, ["alert"])
            compare(nav.depth, 0)
        }

        function test_account_card_and_sign_out_dialog() {
            home.cachePlan({ token: "tok", email: "a@b.c", planName: "Pro", expired: "2030-01-01 00:00:00",
                             tfPercentage: 130, useTf: "1500000", transfer_enable: "10000000000", residue: "9000000000" })
            const page = createTemporaryObject(accountType, root)
            tryVerify(function () { return !page.model.loading })
            compare(find(page, "greeting").text, "Hi, a@b.c 👋")
            compare(find(page, "planName").text, "Pro")
            compare(find(page, "badgeLabel").text, "Active")
            compare(page.model.card.remaining, 1)
            compare(find(page, "remainingText").text, "Remaining 9.00 GB")
            find(page, "signOutButton").clicked()
            tryVerify(function () { return topDialog() && topDialog().objectName === "signOutDialog" })
            find(topDialog(), "signOutCancel").clicked()
            tryCompare(nav, "depth", 0)
        }

        function test_account_reminds_an_expired_plan_once() {
            home.cachePlan(expiredPlan())
            const page = createTemporaryObject(accountType, root)
            tryVerify(function () { return topDialog() && topDialog().objectName === "homeStatusDialog" }, 3000)
            compare(find(page, "badgeLabel").text, "Expired")
            verify(find(page, "renewButton").visible)
            // A second account page meanwhile shows none.
            const second = createTemporaryObject(accountType, root)
            tryVerify(function () { return !second.model.loading })
            wait(200)
            compare(nav.depth, 1)
        }

        function test_account_syncs_only_once_shown() {
            home.cachePlan(expiredPlan())
            home.showPage("panel")
            const page = createTemporaryObject(accountType, root)
            tryVerify(function () { return !page.model.loading })
            compare(find(page, "badgeLabel").text, "Expired")  // the cached plan at once
            wait(300)
            compare(home.asked.indexOf("sync"), -1)
            compare(nav.depth, 0)
            home.showPage("account")
            tryVerify(function () { return home.asked.indexOf("sync") >= 0 }, 3000)
            tryVerify(function () { return topDialog() && topDialog().objectName === "homeStatusDialog" }, 3000)
        }

        function test_announcements_dates_fallbacks_and_null_data() {
            home.answer("notice", { status: 1, data: [
                { id: 1, title: "A", content: "see https://example.com", created_at: 0 },
                { content: "no title", updated_at: "2024-05-01 10:00:00" },
                { title: "", created_at: "garbage" } ] })
            const page = createTemporaryObject(noticesType, root)
            tryVerify(function () { return page.model.count === 3 && !page.model.isLoading })
            const titles = findAll(page, "announcementTitle").map(function (l) { return l.text })
            verify(titles.indexOf("无标题") >= 0)
            const dates = findAll(page, "announcementDate").map(function (l) { return l.text })
            verify(dates.indexOf("2024-05-01") >= 0)
            const texts = findAll(page, "announcementContent").map(function (t) { return t.text })
            verify(texts.indexOf("see https://example.com") >= 0, texts)
            // "data" null keeps the cards; a failure keeps them too.
            home.answer("notice", { status: 1, data: null })
            find(page, "announcementsRefresh").clicked()
            tryVerify(function () { return !page.model.isLoading })
            compare(page.model.count, 3)
            home.answer("notice", null)
            find(page, "announcementsRefresh").clicked()
            tryVerify(function () { return !page.model.isLoading })
            compare(page.model.count, 3)
        }
    }
}
