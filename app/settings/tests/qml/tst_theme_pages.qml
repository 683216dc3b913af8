import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets
import Tarvix.Settings
import Tarvix.Panel

// The theme and preferences pages, the panel's basic page, the hotkey
// page with its record dialog (keys typed), and the backup page with the
// WebDAV dialog, offscreen over the test container.
Item {
    id: window
    width: 720
    height: 900

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: Item {}
        Component.onCompleted: Routes.navigatorKey = root
    }

    Component { id: themeComponent; ThemePage { width: 720; height: 900 } }
    Component { id: preferencesComponent; PanelPreferencesPage { width: 720; height: 900 } }
    Component { id: basicComponent; PanelBasicSettingsPage { width: 720; height: 900 } }
    Component { id: hotkeyComponent; HotkeyManagementPage { width: 720; height: 900 } }
    Component { id: backupComponent; BackupAndRecoveryPage { width: 720; height: 900 } }

    TestCase {
        name: "ThemePages"
        when: windowShown

        function init() { ThemeProbe.reset() }
        function cleanup() {
            for (let i = 0; i < 8 && root.currentRoute; ++i) root.pop(undefined)
            tryVerify(function () { return Routes.openRoutes.length === 0 })
        }
        function lastDialog() {
            tryVerify(function () { return Routes.openRoutes.length > 0 })
            const route = Routes.openRoutes[Routes.openRoutes.length - 1]
            tryVerify(function () { return route.content !== null && route.content !== undefined })
            return route.content
        }

        // The files the tools page and the panel's menus open by name.
        function test_pages_load_by_file() {
            for (const n of ["ThemePage", "PanelPreferencesPage", "PanelBasicSettingsPage", "HotkeyManagementPage",
                             "HotkeyRecordDialog", "BackupAndRecoveryPage", "DavSettingsDialog"]) {
                const c = Qt.createComponent("qrc:/qt/qml/Tarvix/Settings/" + n + ".qml")
                compare(c.errorString(), "", n)
                compare(c.status, Component.Ready, n)
            }
        }
        function rowItem(list, i) {
            list.positionViewAtIndex(i, ListView.Contain)
            tryVerify(function () { return list.itemAtIndex(i) !== null })
            return list.itemAtIndex(i)
        }

        function test_theme_page_writes_its_three_fields() {
            const page = createTemporaryObject(themeComponent, window)
            mouseClick(findChild(page, "themeMode_dark"))
            compare(ThemeProbe.themeMode(), "dark")
            verify(findChild(page, "themeMode_dark").selected)
            verify(!findChild(page, "themeMode_system").selected)
            verify(findChild(page, "swatch_Default").selected)
            const red = findChild(page, "swatch_Red")
            // The pills wrap inside the page.
            tryVerify(function () { return red.x + red.width <= red.parent.width })
            mouseClick(red)
            compare(ThemeProbe.primaryColor(), 0xFFDC2626)
            verify(findChild(page, "swatch_Red").selected)
            verify(!findChild(page, "swatch_Default").selected)
            verify(findChild(page, "language_auto").selected)
            mouseClick(findChild(page, "language_ja"))
            compare(ThemeProbe.locale(), "ja")
            verify(findChild(page, "language_ja").selected)
            mouseClick(findChild(page, "language_auto"))
            compare(ThemeProbe.locale(), "")
            // Five tiles, two a row: three rows.
            compare(page.model.languageRows, 3)
        }

        // The panel's "More" menu opens both pages by file.
        function test_panel_routes_open_the_pages() {
            const prefs = PanelRoutes.openPreferences(root)
            verify(prefs !== null)
            tryVerify(function () { return findChild(root, "panelPreferencesPage") !== null })
            root.pop(undefined)
            const basic = PanelRoutes.openBasicSettings(root)
            verify(basic !== null)
            tryVerify(function () { return findChild(root, "panelBasicSettingsPage") !== null })
        }

        function test_panel_preferences_cards() {
            const page = createTemporaryObject(preferencesComponent, window)
            verify(findChild(page, "themeModeCard"))
            verify(findChild(page, "themeColorCard"))
            verify(findChild(page, "languageCard"))
            mouseClick(findChild(page, "themeMode_light"))
            compare(ThemeProbe.themeMode(), "light")
            const yellow = findChild(page, "swatch_Yellow")
            tryVerify(function () { return yellow.x + yellow.width <= yellow.parent.width })
            mouseClick(yellow)
            compare(ThemeProbe.primaryColor(), 0xFFCA8A04)
        }

        function test_panel_basic_rows() {
            const page = createTemporaryObject(basicComponent, window)
            const list = findChild(page, "panelBasicRows")
            compare(list.count, 7)
            const titles = []
            for (let i = 0; i < list.count; ++i) titles.push(rowItem(list, i).item.title)
            compare(titles, ["TUN", "Test url", "Port", "IPv6", "AllowLan", "Unified delay", "TCP concurrent"])
            verify(!ThemeProbe.tun())
            rowItem(list, 0).item.activate()
            tryVerify(function () { return ThemeProbe.tun() })
        }

        function test_hotkey_record_dialog() {
            const page = createTemporaryObject(hotkeyComponent, window)
            const list = findChild(page, "hotkeyRows")
            compare(list.count, 5)
            for (let i = 0; i < 5; ++i) compare(rowItem(list, i).subtitle, "No HotKey")
            // A combination without modifier is refused.
            rowItem(list, 0).tap()
            let dialog = lastDialog()
            compare(dialog.title, "Start/Stop")
            verify(findChild(dialog, "pressKeyboard").visible)
            keyClick(Qt.Key_F5)
            tryCompare(dialog.model, "text", "F5")
            dialog.confirm()
            let message = lastDialog()
            tryVerify(function () { return message !== dialog })
            root.pop(undefined)
            compare(ThemeProbe.hotkeys(), [])
            // Ctrl, then Alt, then S.
            rowItem(list, 0).tap()
            dialog = lastDialog()
            keyPress(Qt.Key_Control, Qt.ControlModifier)
            keyPress(Qt.Key_Alt, Qt.ControlModifier | Qt.AltModifier)
            keyPress(Qt.Key_S, Qt.ControlModifier | Qt.AltModifier)
            keyRelease(Qt.Key_S, Qt.ControlModifier | Qt.AltModifier)
            keyRelease(Qt.Key_Alt, Qt.ControlModifier)
            keyRelease(Qt.Key_Control, Qt.NoModifier)
            tryCompare(dialog.model, "text", "ALT CTRL+S")
            compare(dialog.model.modifierLabels, ["ALT", "CTRL"])
            compare(dialog.model.keyLabel, "S")
            dialog.confirm()
            compare(ThemeProbe.hotkeys(), ["start=ALT CTRL+S"])
            tryCompare(rowItem(list, 0), "subtitle", "ALT CTRL+S")
            tryVerify(function () { return Routes.openRoutes.length === 0 })
            // The same combination for another action: a conflict.
            rowItem(list, 2).tap()
            dialog = lastDialog()
            keyPress(Qt.Key_Alt, Qt.AltModifier)
            keyPress(Qt.Key_Control, Qt.ControlModifier | Qt.AltModifier)
            keyPress(Qt.Key_S, Qt.ControlModifier | Qt.AltModifier)
            keyRelease(Qt.Key_S, Qt.ControlModifier | Qt.AltModifier)
            keyRelease(Qt.Key_Control, Qt.AltModifier)
            keyRelease(Qt.Key_Alt, Qt.NoModifier)
            dialog.confirm()
            message = lastDialog()
            verify(message !== dialog)
            root.pop(undefined)
            compare(ThemeProbe.hotkeys(), ["start=ALT CTRL+S"])
            // Remove with no entry appends one without hotkey.
            tryVerify(function () { return Routes.openRoutes.length === 0 })
            rowItem(list, 4).tap()
            dialog = lastDialog()
            dialog.remove()
            compare(ThemeProbe.hotkeys(), ["start=ALT CTRL+S", "tun=No HotKey"])
        }

        function test_backup_page_and_dav_dialog() {
            const page = createTemporaryObject(backupComponent, window)
            verify(findChild(page, "davUnbound").visible)
            verify(!page.model.bound)
            compare(findChild(page, "restoreStrategyRow").title, "Restore strategy")
            // The WebDAV dialog with no server: no Delete, empty fields.
            BackupDialogs.showDavSettingsDialog()
            let dialog = lastDialog()
            verify(!findChild(dialog, "davDelete").visible)
            compare(findChild(dialog, "davAddress").text, "")
            dialog.setTexts("HTTP://127.0.0.1/", "", "")
            verify(!dialog.save())
            compare(dialog.messages, ["Please enter a valid WebDAV address", "Account cannot be empty",
                                      "Password cannot be empty"])
            compare(ThemeProbe.dav(), "")
            dialog.setTexts("http://127.0.0.1:1/", "alice", "pw")
            compare(findChild(dialog, "davClearTextWarning").visible, false)
            verify(dialog.save())
            compare(ThemeProbe.dav(), "http://127.0.0.1:1/|alice|pw|backup.zip")
            tryVerify(function () { return page.model.bound })
            compare(page.model.user, "alice")
            tryCompare(page.model, "connectivity", "failed", 20000)
            // Renamed, then Reset in the file dialog gives "backup.zip".
            page.model.setFileName("other.zip")
            page.editFileName()
            dialog = lastDialog()
            const reset = findChild(dialog, "resetButton")
            verify(reset.visible)
            mouseClick(reset)
            tryCompare(page.model, "fileName", "backup.zip")
            tryVerify(function () { return Routes.openRoutes.length === 0 })
            // Another host over plain http: saved, with the warning.
            BackupDialogs.showDavSettingsDialog()
            dialog = lastDialog()
            verify(findChild(dialog, "davDelete").visible)
            dialog.setTexts("http://dav.example.com/", "bob", "secret")
            verify(findChild(dialog, "davClearTextWarning").visible)
            verify(dialog.save())
            compare(ThemeProbe.dav(), "http://dav.example.com/|bob|secret|backup.zip")
            const warning = lastDialog()
            root.pop(undefined)
            tryVerify(function () { return Routes.openRoutes.length === 0 })
            // Delete unbinds.
            BackupDialogs.showDavSettingsDialog()
            dialog = lastDialog()
            dialog.remove()
            compare(ThemeProbe.dav(), "")
            tryVerify(function () { return !page.model.bound })
            // The restore strategy through its dialog.
            tryVerify(function () { return Routes.openRoutes.length === 0 })
            page.chooseStrategy()
            dialog = lastDialog()
            compare(dialog.title, "Restore strategy")
            compare(dialog.options, ["compatible", "override"])
            dialog.pop("override")
            tryCompare(page.model, "restoreStrategyText", "Override")
        }
    }
}
