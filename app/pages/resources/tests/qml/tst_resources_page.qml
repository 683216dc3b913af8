import QtQuick
import QtTest
import Tarvix.Testing
import Tarvix.Widgets
import Tarvix.Pages.Resources

// The Resources page: four rows in order with their locations, Edit's
// dialog (the same text stores nothing, no scheme shows "Invalid url"
// titled with the type, Reset only while the text differs), Sync's error
// in the "tip" dialog.
Item {
    id: root
    width: 480
    height: 720

    Component { id: pageComponent; ResourcesPage { width: 480; height: 720 } }
    Component { id: urlDialog; UrlEditDialog {} }

    TestCase {
        name: "ResourcesPage"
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
        function topDialog(name) {
            const open = Routes.openRoutes
            for (let i = open.length - 1; i >= 0; --i) {
                const found = findNamed(open[i].item || open[i].content || open[i], name)
                if (found) return found
            }
            return null
        }

        function test_rows() {
            const page = createTemporaryObject(pageComponent, root)
            waitForRendering(page)
            compare(page.list.count, 4)
            const types = ["GEOIP", "GEOSITE", "MMDB", "ASN"]
            for (let i = 0; i < 4; ++i) {
                compare(page.model.data(page.model.index(i, 0), 257), types[i])
                verify(findNamed(page, "geoSync_" + types[i]) !== null)
            }
            compare(page.model.data(page.model.index(1, 0), 260), ResourcesProbe.storedUrl("geosite"))
        }

        function test_edit_answers() {
            const page = createTemporaryObject(pageComponent, root)
            waitForRendering(page)
            const before = ResourcesProbe.storedUrl("geosite")
            compare(page.model.edit(1, before), "none")
            compare(page.model.edit(1, "geo.example/geosite.dat"), "invalid")
            compare(ResourcesProbe.storedUrl("geosite"), before)
            compare(page.model.edit(1, "http://127.0.0.1:1/geosite.dat"), "stored")
            compare(ResourcesProbe.storedUrl("geosite"), "http://127.0.0.1:1/geosite.dat")
            compare(page.model.edit(1, page.model.defaultUrl(1)), "stored")
            compare(ResourcesProbe.storedUrl("geosite"), before)
        }

        function test_url_dialog_reset_and_empty_submit() {
            const d = createTemporaryObject(urlDialog, root, { title: "GEOSITE", value: "http://a/x", defaultValue: "http://d/x" })
            verify(findNamed(d, "resetButton").visible)
            d.field.text = "http://d/x"
            verify(!findNamed(d, "resetButton").visible)
            d.field.text = ""
            d.submit()  // empty: stays open, nothing returned
            verify(d.visible)
        }

        function test_sync_shows_the_cores_error() {
            const page = createTemporaryObject(pageComponent, root)
            waitForRendering(page)
            const shown = []
            page.model.failureShown.connect(function (title, text) { shown.push(title, text) })
            ResourcesProbe.answer = "can't download GEOSITE: 404"
            const before = ResourcesProbe.requests
            mouseClick(findNamed(page, "geoSync_GEOSITE"))
            tryCompare(ResourcesProbe, "requests", before + 1)
            tryCompare(shown, "length", 2)
            compare(shown[0], "tip")
            compare(shown[1], "can't download GEOSITE: 404")
            compare(page.model.data(page.model.index(1, 0), 262), false)
            ResourcesProbe.answer = ""
        }
    }
}
