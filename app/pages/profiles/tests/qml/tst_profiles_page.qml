import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets
import Tarvix.Pages.Profiles

// The profiles page offscreen: the empty state, the cards (a blank label
// shows the id, the age line), a press selects, update all gives one
// failures dialog for the URL profile only, the sort sheet's confirm
// stores the new order and closing it otherwise keeps the old one, the
// edit page's interval check under its field.
Item {
    id: window
    width: 720
    height: 720

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: Item {
            ProfilesPage { id: page; anchors.fill: parent }
        }
        Component.onCompleted: Routes.navigatorKey = root
    }

    TestCase {
        name: "ProfilesPage"
        when: windowShown

        function cleanup() {
            for (let i = 0; i < 8 && Routes.openRoutes.length > 0; ++i) {
                const n = Routes.openRoutes.length
                root.pop(undefined)
                tryVerify(function () { return Routes.openRoutes.length < n })
            }
            // A popup still fading out (or its dimmer) would take the next
            // case's first click.
            tryVerify(function () {
                const o = root.Overlay.overlay
                for (let i = 0; o && i < o.children.length; ++i)
                    if (o.children[i].visible) return false
                return true
            })
            ProfilesTesting.setProfiles([])
        }

        function popOne() {
            const n = Routes.openRoutes.length
            root.pop(undefined)
            tryVerify(function () { return Routes.openRoutes.length < n })
        }
        function find(item, name) { return findChild(item, name) }
        // The content of the open route whose root is named so.
        function routeContent(name) {
            for (let i = 0; i < Routes.openRoutes.length; ++i) {
                const c = Routes.openRoutes[i].content
                if (c && c.objectName === name) return c
            }
            return null
        }
        function visibleChild(item, name) {
            for (let i = 0; i < item.children.length; ++i) {
                const c = item.children[i]
                if (c.objectName === name && c.visible) return c
                const deeper = visibleChild(c, name)
                if (deeper) return deeper
            }
            return null
        }

        function test_empty() {
            ProfilesTesting.setProfiles([])
            verify(find(page, "profilesEmpty").visible)
            verify(!find(page, "updateAllButton").visible)
            verify(!find(page, "sortButton").visible)
            verify(find(page, "addProfileButton").visible)
        }

        function test_cards() {
            ProfilesTesting.setProfiles([
                { id: "9007199254740993", label: "Work", url: "http://a", minutesAgo: 5 },
                { id: "2", label: "  ", url: "" }])
            tryVerify(function () { return find(page, "profileItem_9007199254740993") !== null })
            const work = find(page, "profileItem_9007199254740993")
            compare(find(work, "profileTitle").text, "Work")
            compare(find(work, "profileTime").text, "5 minutes ago")
            const file = find(page, "profileItem_2")
            compare(find(file, "profileTitle").text, "2")
            mouseClick(work, 20, 20)
            compare(ProfilesTesting.currentId(), "9007199254740993")  // no precision lost on the way
            verify(work.isSelected)
        }

        function test_updateAllShowsOneDialog() {
            ProfilesTesting.setProfiles([{ id: "1", label: "a", url: "http://a/s?token=t0p" }, { id: "2", label: "f" }])
            ProfilesTesting.failDownloads("refused: http://a/s?token=t0p")
            const before = ProfilesTesting.downloads()
            mouseClick(find(page, "updateAllButton"))
            tryVerify(function () { return routeContent("failuresDialog") !== null }, 3000)
            compare(ProfilesTesting.downloads() - before, 1)
            const dialog = routeContent("failuresDialog")
            compare(dialog.failures.length, 1)
            compare(dialog.failures[0].name, "a")
            verify(dialog.failures[0].message.indexOf("t0p") < 0)
        }

        function test_sortConfirmStoresTheCopy() {
            ProfilesTesting.setProfiles([{ id: "1", label: "a" }, { id: "2", label: "b" }, { id: "3", label: "c" }])
            mouseClick(find(page, "sortButton"))
            tryVerify(function () { return routeContent("profilesSortPage") !== null })
            const sheet = routeContent("profilesSortPage")
            sheet.sortModel.moveItem(0, 3)
            compare(ProfilesTesting.storedIds(), ["1", "2", "3"])  // only the copy moved
            const confirm = visibleChild(sheet, "sortConfirmButton")
            verify(confirm !== null)
            const route = Routes.openRoutes[Routes.openRoutes.length - 1]
            tryVerify(function () { return route.popup && route.popup.opened })  // slid in
            mouseClick(confirm)
            tryVerify(function () { return ProfilesTesting.storedIds().join(",") === "2,3,1" })
        }

        function test_sortClosedOtherwiseKeepsTheOrder() {
            ProfilesTesting.setProfiles([{ id: "1", label: "a" }, { id: "2", label: "b" }])
            mouseClick(find(page, "sortButton"))
            tryVerify(function () { return routeContent("profilesSortPage") !== null })
            routeContent("profilesSortPage").sortModel.moveItem(0, 2)
            popOne()
            compare(ProfilesTesting.storedIds(), ["1", "2"])
        }

        function test_editorOpensWithTheStoredText() {
            ProfilesTesting.setProfiles([{ id: "8", label: "Doc", url: "http://a" }])
            ProfilesTesting.writeProfileFile("8", "rules:\n  - MATCH,DIRECT\n")
            Routes.openSidePage(page, function (ctx, type) {
                return Qt.createComponent("qrc:/qt/qml/Tarvix/Pages/Profiles/ProfileEditPage.qml")
                    .createObject(null, { sheetType: type, profileId: "8", actions: page.actions })
            })
            tryVerify(function () { return routeContent("profileEditPage") !== null })
            const edit = routeContent("profileEditPage")
            verify(visibleChild(edit, "fileItem") !== null)
            const route = Routes.openRoutes[Routes.openRoutes.length - 1]
            tryVerify(function () { return route.popup && route.popup.opened })  // slid in
            mouseClick(visibleChild(edit, "editFileChip"))
            tryVerify(function () { return routeContent("editorPage") !== null }, 3000)
            const editor = routeContent("editorPage")
            compare(editor.editorText(), "rules:\n  - MATCH,DIRECT\n")
            compare(editor.titleText, "Doc")
            verify(!editor.readOnly)
        }

        function test_editPageFields() {
            ProfilesTesting.setProfiles([{ id: "5", label: "Sub", url: "http://a" }, { id: "6", label: "File" }])
            Routes.openSidePage(page, function (ctx, type) {
                return Qt.createComponent("qrc:/qt/qml/Tarvix/Pages/Profiles/ProfileEditPage.qml")
                    .createObject(null, { sheetType: type, profileId: "5" })
            })
            tryVerify(function () { return routeContent("profileEditPage") !== null })
            const sub = routeContent("profileEditPage")
            compare(sub.intervalField.text, "1440")
            verify(sub.urlField.visible)
            sub.intervalField.text = "1.5"
            sub.save()
            compare(sub.intervalField.message, "Please input a valid interval time format")
            sub.intervalField.text = "-5"
            verify(sub.validate())
            popOne()

            Routes.openSidePage(page, function (ctx, type) {
                return Qt.createComponent("qrc:/qt/qml/Tarvix/Pages/Profiles/ProfileEditPage.qml")
                    .createObject(null, { sheetType: type, profileId: "6" })
            })
            tryVerify(function () { return routeContent("profileEditPage") !== null })
            const file = routeContent("profileEditPage")
            verify(!file.urlField.visible)
            verify(!file.intervalField.visible)
            verify(!visibleChild(file, "fileItem"))  // no stored file: no file item
        }
    
        // The add button opens the add page: its three entries in order;
        // the URL entry's dialog keeps a capital scheme with its message.
        function test_addProfilePage() {
            mouseClick(find(page, "addProfileButton"))
            tryVerify(function () { return routeContent("addProfilePage") !== null })
            const add = routeContent("addProfilePage")
            const list = find(add, "addProfileOptions")
            tryVerify(function () { return list.count === 3 })
            tryVerify(function () { return find(add, "addProfile_url") !== null })
            compare(find(add, "addProfile_qrcode").title, "QR code")
            compare(find(add, "addProfile_file").title, "File")
            compare(find(add, "addProfile_url").title, "URL")
            compare(find(add, "addProfile_url").subtitle, "Obtain profile through URL")
            verify(find(add, "addProfile_qrcode").y < find(add, "addProfile_file").y)
            verify(find(add, "addProfile_file").y < find(add, "addProfile_url").y)
            add.openUrlDialog()
            tryVerify(function () { return routeContent("textEditDialog") !== null })
            const dialog = routeContent("textEditDialog")
            dialog.field.text = "HTTPS://sub.example/x"
            dialog.submit()
            compare(dialog.field.message, "must be a url")
            dialog.field.text = ""
            dialog.submit()
            compare(dialog.field.message, "cannot be empty")
            verify(routeContent("textEditDialog") !== null)
            // A leave (something to add) closes every route above the first.
            add.controller.leave()
            tryVerify(function () { return Routes.openRoutes.length === 0 })
        }
    
        // The rule dialog: Confirm at once shows the content's message with
        // DIRECT already in the target; typed fields close it with the
        // line; an edited GEOIP line opens on its parts and keeps its id.
        function test_ruleDialog() {
            const made = Qt.createComponent("qrc:/qt/qml/Tarvix/Pages/Profiles/RuleDialog.qml")
            verify(made.status === Component.Ready, made.errorString())
            let result = "pending"
            Routes.showCommonDialog(function () { return made.createObject(null, { rule: null }) })
                .then(function (r) { result = r })
            tryVerify(function () { return routeContent("ruleDialog") !== null })
            const dialog = routeContent("ruleDialog")
            compare(dialog.title, "Add rule")
            compare(dialog.form.form.target, "DIRECT")
            dialog.submitRuleForm()
            compare(dialog.contentMessage, "Content cannot be empty")
            compare(dialog.targetMessage, "")
            dialog.form.form.ruleType = "IP-CIDR"
            dialog.form.form.content = "10.0.0.0/8"
            dialog.form.form.noResolve = true
            dialog.submitRuleForm()
            tryVerify(function () { return result !== "pending" })
            compare(result.value, "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve")
            verify(result.id.length > 0)

            result = "pending"
            Routes.showCommonDialog(function () {
                return made.createObject(null, { rule: { id: "77", value: "GEOIP,CN,DIRECT,no-resolve", order: "a0" } })
            }).then(function (r) { result = r })
            tryVerify(function () { return routeContent("ruleDialog") !== null })
            const edit = routeContent("ruleDialog")
            compare(edit.title, "Edit rule")
            compare(edit.form.form.ruleType, "GEOIP")
            compare(edit.form.contentField.text, "CN")
            verify(edit.form.form.noResolve)
            edit.submitRuleForm()
            tryVerify(function () { return result !== "pending" })
            compare(result.value, "GEOIP,CN,DIRECT,no-resolve")
            compare(result.id, "77")
            compare(result.order, "a0")
        }
        // The override page from the card menu's Override: standard mode
        // shows Add and the empty rule list; a rule from the dialog shows
        // its line; Select all turns the header into delete; the script
        // card stores the mode and shows the script view; a profile gone
        // meanwhile leaves the page without a profile.
        function test_overridePage() {
            ProfilesTesting.setProfiles([{ id: "7", label: "Work" }])
            page.actions.openOverride(page, "7")
            tryVerify(function () { return routeContent("profileOverridePage") !== null })
            const override = routeContent("profileOverridePage")
            const logic = override.controller
            verify(logic.exists)
            compare(override.title, "Override")
            verify(visibleChild(override, "standardView") !== null)
            verify(visibleChild(override, "addRuleButton") !== null)
            compare(logic.rules.count, 0)

            override.openRuleDialog(-1)
            tryVerify(function () { return routeContent("ruleDialog") !== null })
            const dialog = routeContent("ruleDialog")
            dialog.form.form.ruleType = "DOMAIN-SUFFIX"
            dialog.form.form.content = "example.org"
            dialog.submitRuleForm()
            tryVerify(function () { return logic.rules.count === 1 })
            tryVerify(function () { return visibleChild(override, "ruleRow_0") !== null })
            compare(override.ruleList.itemAtIndex(0).value, "DOMAIN-SUFFIX,example.org,DIRECT")

            logic.selectAll()
            verify(visibleChild(override, "deleteSelectedButton") !== null)
            verify(visibleChild(override, "addRuleButton") === null)
            verify(override.back())       // clears the selection only
            verify(!override.back())
            verify(visibleChild(override, "addRuleButton") !== null)

            find(override, "modeCard_script").pressed()
            compare(ProfilesTesting.profileOverride("7"), "script|")
            tryVerify(function () { return visibleChild(override, "scriptView") !== null })
            verify(visibleChild(override, "standardView") === null)

            ProfilesTesting.setProfiles([])
            verify(!logic.exists)
            verify(!logic.setOverwriteType("standard"))
        }

        // The route's back action on the override page (Escape): with a
        // selection it only clears it and the page stays; a second back
        // closes the page. While a dialog covers the page, Escape is the
        // dialog's and the selection stays.
        function test_overridePageBack() {
            ProfilesTesting.setProfiles([{ id: "8", label: "Home" }])
            verify(ProfilesTesting.storeProfile("8", "Home"))
            verify(ProfilesTesting.storeAddedRule("8", "81", "DOMAIN,a.example,DIRECT"))
            verify(ProfilesTesting.storeAddedRule("8", "82", "DOMAIN,b.example,DIRECT"))
            page.actions.openOverride(page, "8")
            tryVerify(function () { return routeContent("profileOverridePage") !== null })
            const override = routeContent("profileOverridePage")
            const logic = override.controller
            tryVerify(function () { return logic.rules.count === 2 })
            tryVerify(function () { return override.isCurrentRoute })

            // A dialog on top: Escape closes it, the selection stays.
            logic.toggleSelected("81")
            compare(logic.selectedCount, 1)
            override.openRuleDialog(0)
            tryVerify(function () { return routeContent("ruleDialog") !== null })
            verify(!override.isCurrentRoute)
            keyClick(Qt.Key_Escape)
            tryVerify(function () { return routeContent("ruleDialog") === null })
            compare(logic.selectedCount, 1)
            verify(routeContent("profileOverridePage") === override)

            tryVerify(function () { return override.isCurrentRoute })
            keyClick(Qt.Key_Escape)
            compare(logic.selectedCount, 0)
            verify(routeContent("profileOverridePage") === override)
            verify(visibleChild(override, "addRuleButton") !== null)

            logic.selectAll()
            compare(logic.selectedCount, 2)
            keyClick(Qt.Key_Escape)
            compare(logic.selectedCount, 0)
            verify(routeContent("profileOverridePage") === override)

            keyClick(Qt.Key_Escape)
            tryVerify(function () { return routeContent("profileOverridePage") === null })
            compare(Routes.openRoutes.length, 0)
            // Its exit transition over the list is over before the next case.
            tryVerify(function () { return !root.stack.busy })
        }
    }
}
