import QtQuick
import QtTest
import Tarvix.Testing
import Tarvix.Settings

// The ports dialog (checks as the user types, Submit, the hidden fields,
// Reset) and the list editor (No data, Add, select all twice, back).
Item {
    id: root
    width: 480
    height: 720

    Component { id: portsComponent; PortsDialog {} }
    Component { id: listComponent; ListEditorPage { width: 480; height: 720 } }
    Component { id: dnsComponent; DnsSettingsPage { width: 480; height: 720 } }
    Component { id: advancedComponent; AdvancedConfigPage { width: 480; height: 720 } }
    Component { id: basicComponent; BasicConfigPage { width: 480; height: 720 } }

    TestCase {
        name: "SettingsPages"
        when: windowShown

        function findNamed(item, name) {
            if (!item) return null
            if (item.objectName === name) return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const found = findNamed(kids[i], name)
                if (found) return found
            }
            if (item.contentItem && item.contentItem !== item) return findNamed(item.contentItem, name)
            return null
        }

        function test_ports_checks_and_submit() {
            const d = createTemporaryObject(portsComponent, root)
            compare(d.texts, ["26800", "0", "0", "0", "0"])
            verify(!findNamed(d, "portField1").visible)
            d.setText(0, "80")
            compare(d.messages[0], "Mixed Port must be between 1024 and 49151")
            verify(!d.submit())
            compare(SettingsProbe.storedPort(0), 26800)
            mouseClick(findNamed(d, "portsMore"))
            verify(findNamed(d, "portField1").visible)
            d.setText(0, "7890")
            d.setText(1, "07890")
            compare(d.messages[0], "Please enter a different port")
            compare(d.messages[1], "Please enter a different port")
            d.setText(1, "abc")
            compare(d.messages[1], "Port must be a number")
            d.setText(1, "0")
            d.setText(2, "49151")
            verify(d.submit())
            compare(SettingsProbe.storedPort(0), 7890)
            compare(SettingsProbe.storedPort(2), 49151)
            mouseClick(findNamed(d, "portsReset"))
            compare(SettingsProbe.resets, 1)
            compare(SettingsProbe.storedPort(0), 26800)
        }

        function test_list_editor() {
            const page = createTemporaryObject(listComponent, root, { title: "Bypass", items: [] })
            verify(findNamed(page, "editorEmpty").visible)
            verify(!findNamed(page, "editorReset").visible)
            SettingsProbe.answer = "localhost"
            mouseClick(findNamed(page, "editorAdd"))
            SettingsProbe.answer = "10.0.0.0/8"
            page.model.edit(-1)
            compare(page.model.count, 2)
            verify(!findNamed(page, "editorEmpty").visible)
            verify(findNamed(page, "editorReset").visible)
            page.model.toggleSelection("localhost")
            mouseClick(findNamed(page, "editorSelectAll"))
            compare(page.model.selectedCount, 2)
            mouseClick(findNamed(page, "editorSelectAll"))
            compare(page.model.selectedCount, 0)
            verify(findNamed(page, "editorAdd") !== null)
            page.model.toggleSelection("localhost")
            page.back()
            compare(page.model.selectedCount, 0)
            compare(page.model.result(), ["localhost", "10.0.0.0/8"])
        }

        function test_dns_rows_write_their_field() {
            const page = createTemporaryObject(dnsComponent, root)
            compare(page.list.count, 21)
            compare(page.model.data(page.model.index(1, 0), 258), "Status")
            const ipv6 = page.model.index(5, 0)
            compare(page.model.data(ipv6, 258), "IPv6")
            verify(page.model.write(5, true))
            compare(page.model.data(ipv6, 262), true)
            // A dismissed dialog's undefined writes nothing.
            verify(!page.model.write(2, undefined))
            compare(page.model.data(page.model.index(2, 0), 262), "0.0.0.0:26053")
            page.model.writeDefaults()
            compare(page.model.data(ipv6, 262), false)
        }

        function test_advanced_entries() {
            const page = createTemporaryObject(advancedComponent, root)
            compare(page.list.count, 4)
            for (const key of ["network", "dns", "addedRules", "script"])
                verify(page.pageOf(key) !== null, key)
        }

        function test_basic_rows() {
            const page = createTemporaryObject(basicComponent, root)
            compare(page.list.count, 14)
            // The IPv6 switch row writes the patch.
            verify(page.model.write(6, true))
            compare(page.model.data(page.model.index(6, 0), 261), true)
            compare(page.model.check(2, "40000"), "Interval must be a number")
        }

        function test_controller_secret_masked_and_copied() {
            const page = createTemporaryObject(basicComponent, root)
            verify(page.model.write(13, false))
            page.list.positionViewAtEnd()
            const row = findChild(page, "controllerSecretRow")
            verify(row !== null)
            verify(!row.visible)
            verify(page.model.write(13, true))
            tryVerify(function () { return row.visible })
            const shown = row.children[0].text
            verify(shown.indexOf("Password: ") === 0, shown)
            verify(shown.indexOf(SettingsProbe.secret().slice(-4)) < 0, shown)
            verify(shown.indexOf("\u2022") > 0, shown)
            mouseClick(findChild(page, "copyControllerSecret"))
            compare(SettingsProbe.clipboardText(), SettingsProbe.secret())
            verify(page.model.write(13, false))
        }
    }
}
