import QtQuick
import QtTest
import Tarvix.Pages.Actions
import Tarvix.Widgets

TestCase {
    id: root
    name: "ActionComponents"
    width: 400
    height: 300
    when: windowShown

    Component { id: markComponent; FixedProxyMark {} }
    Component { id: descComponent; ProxyDescText { width: 80 } }
    Component { id: geoComponent; GeoDataItem { width: 300; Text { objectName: "detail"; text: "d" } } }
    Component { id: guardComponent; GuardedPopScope { width: 100; height: 100 } }

    function test_mark_follows_the_selection_data() {
        return [
            { tag: "selected", selected: "HK 01", proxy: "HK 01", marked: true },
            { tag: "another", selected: "HK 02", proxy: "HK 01", marked: false },
            { tag: "none selected", selected: "", proxy: "", marked: false },
        ]
    }
    function test_mark_follows_the_selection(data) {
        const mark = createTemporaryObject(markComponent, root, { selectedName: data.selected, proxyName: data.proxy })
        compare(mark.marked, data.marked)
        compare(mark.width > 0, data.marked)
    }

    function test_description_is_cut_on_one_line() {
        const d = createTemporaryObject(descComponent, root, { desc: "Shadowsocks · UDP · a very long description line" })
        compare(d.elide, Text.ElideRight)
        compare(d.lineCount, 1)
        verify(d.truncated)
        compare(d.font.pixelSize, AppTheme.bodySmall.pixelSize)
    }

    function test_geo_item_shows_its_name_and_details() {
        const g = createTemporaryObject(geoComponent, root, { source: { name: "GeoIP", key: "geoip", fileName: "GeoIP.dat" } })
        const title = findChild(g, "geoDataName")
        compare(title.text, "GeoIP")
        compare(title.font.pixelSize, 18)
        compare(title.font.weight, 700)
        compare(title.color, WidgetPalette.onSurface)
        verify(findChild(g, "detail") !== null)
        verify(findChild(g, "detail").y >= 0)
    }

    function test_guard_asks_once_the_page_is_still_there() {
        let asked = 0
        const g = createTemporaryObject(guardComponent, root, { canLeave: function (ctx) { asked++; return false } })
        g.requestBack()
        compare(asked, 1)
        compare(g.hasLeft, false)
        // A page that has left asks nothing more.
        g.hasLeft = true
        g.requestBack()
        compare(asked, 1)
        // A thenable answer is waited for.
        let resolve
        g.hasLeft = false
        g.canLeave = function (ctx) { asked++; return { then: function (fn) { resolve = fn } } }
        g.requestBack()
        compare(asked, 2)
        verify(resolve !== undefined)
        resolve(true)
        // Not on a route: nothing to close, nothing marked.
        compare(g.hasLeft, false)
    }
}
