import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel

// The sign-in area: the three pages follow the flow, back never leaves
// the login screen, the password eye, the strength bars, the mismatch
// line, and a blank login answered by a toast without any request.
Item {
    id: root
    width: 480
    height: 800

    Component { id: pageType; LoginPage { anchors.fill: parent } }
    Component { id: expiredType; LoginExpiredDialog {} }
    SignalSpy { id: closedSpy; signalName: "closed" }

    TestCase {
        name: "LoginPage"
        when: windowShown

        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const got = find(kids[i], name)
                if (got)
                    return got
            }
            if (item.contentItem && item.contentItem !== item)
                return find(item.contentItem, name)
            return null
        }

        function make() {
            const toasts = []
            const p = createTemporaryObject(pageType, root, { toastHandler: function (m, t) { toasts.push(t + ": " + m) } })
            return { page: p, toasts: toasts }
        }

        // The language button opens the five rows, in order, the
        // current one (none stored: Auto) checked.
        function test_languageMenu() {
            const p = make().page
            mouseClick(find(p, "languageButton"))
            const menu = findChild(p, "languageMenu")
            tryVerify(function () { return menu.opened })
            tryCompare(menu, "count", 5)
            const names = []
            for (let i = 0; i < menu.count; ++i) names.push(menu.itemAt(i).text)
            verify(names[0].indexOf("Auto") >= 0 && names[0].indexOf("\u2713") >= 0, names[0])
            verify(names[1].indexOf("English") >= 0 && names[1].indexOf("\u2713") < 0, names[1])
            verify(names[2].indexOf("简体中文") >= 0)
            verify(names[3].indexOf("日本語") >= 0)
            verify(names[4].indexOf("Русский") >= 0)
            menu.close()
            tryVerify(function () { return !menu.visible })
        }

        function test_pages_and_back() {
            const p = make().page
            verify(find(p, "loginScreen"))
            p.flow.openRoute("")
            compare(p.flow.depth, 1)
            mouseClick(find(p, "registerButton"))
            tryVerify(function () { return find(p, "registerPage") !== null })
            compare(p.flow.page, "register")
            verify(p.flow.back())
            tryVerify(function () { return find(p, "loginScreen") !== null })
            verify(!p.flow.back())
            compare(p.flow.page, "login")
            mouseClick(find(p, "forgotLink"))
            tryVerify(function () { return find(p, "resetPage") !== null })
            mouseClick(find(p, "backButton"))
            tryCompare(p.flow, "page", "login")
        }

        function test_password_eye() {
            const p = make().page
            const field = find(p, "loginPassword")
            const input = find(field, "input")
            compare(input.echoMode, TextInput.Password)
            mouseClick(find(field, "eye"))
            compare(input.echoMode, TextInput.Normal)
            mouseClick(find(field, "eye"))
            compare(input.echoMode, TextInput.Password)
            compare(find(find(p, "loginEmail"), "eye").visible, false)
        }

        function test_strength_and_mismatch() {
            const p = make().page
            p.flow.openRegister()
            tryVerify(function () { return find(p, "registerPage") !== null })
            find(p, "regPassword").text = " abcdefghi1 "
            const bars = find(p, "regStrength")
            compare(bars.score, 5)
            find(p, "regConfirm").text = "abcdefghi2"
            verify(find(p, "mismatch").visible)
            find(p, "regConfirm").text = "abcdefghi1"
            verify(!find(p, "mismatch").visible)
            compare(find(p, "sendCodeButton").text, "Send")
        }

        function test_blank_login_toasts() {
            const made = make()
            find(made.page, "loginEmail").text = "   "
            mouseClick(find(made.page, "loginButton"))
            compare(made.toasts, ["error: Email and password cannot be empty"])
            verify(!made.page.flow.busy)
        }

        function test_login_expired_dialog() {
            const d = createTemporaryObject(expiredType, root)
            compare(find(d, "expiredTitle").text, "登录已失效")
            compare(find(d, "expiredText").text, "用户信息失效，请重新登录。")
            closedSpy.target = d
            mouseClick(find(d, "reloginButton"))
            compare(closedSpy.count, 1)
        }
    }
}
