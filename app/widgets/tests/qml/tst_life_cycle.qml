import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Widgets

// The life cycle of the widgets' stateful views: the helper's order
// (listeners off before any owned part goes, owned parts in order, the
// base, the shared-state work after the frame, once); and, view by view,
// the state at creation, the first-show work and the release steps,
// recorded as they run.
Item {
    id: window
    width: 720
    height: 720

    QtObject {
        id: shared
        property int applied: 0
        property var flag: true
        function applyProfile() { applied++ }
        function setFlag(on) { flag = on }
    }

    Component {
        id: probeView
        Item {
            id: view
            property alias watch: watch
            property bool sawListenerOn: true
            property int shows: 0
            readonly property LifeCycle lifeCycle: LifeCycle {
                view: "Probe"
                listeners: [watch]
                owned: [first, second]
                afterRelease: [{ target: shared, method: "applyProfile" },
                               { target: shared, method: "setFlag", value: false }]
                onFirstShown: view.shows++
            }
            Connections { id: watch; objectName: "watch"; target: shared }
            QtObject {
                id: first
                objectName: "first"
                function release() { view.sawListenerOn = watch.enabled }
            }
            Timer { id: second; objectName: "second"; interval: 10; running: true; repeat: true }
        }
    }

    Component { id: pageScaffold; PageScaffold { width: 300; height: 300; searchState: ({ onSearch: function () {} }) } }
    Component { id: autoScroll; AutoScrollToEnd { width: 100; height: 100 } }
    Component { id: sheetScaffold; SheetScaffold { width: 300; height: 300 } }
    Component { id: popupBox; CommonPopupBox { width: 50; height: 50 } }
    Component { id: popupList; PopupItemList { width: 200; items: [{ label: "a", onPressed: function () {} }] } }
    Component { id: cardWrapper; CardAnimationWrapper { Rectangle { width: 40; height: 40 } } }
    Component { id: textDialog; TextEditDialog { title: "Text" } }
    Component { id: keyValueDialog; KeyValueEditDialog { title: "Pair"; keyField: ({ label: "k" }) } }
    Component { id: valueDialog; KeyValueEditDialog { title: "Value" } }
    Component { id: sideSheet; SideSheetRoute { } }
    Component { id: reorderGrid; ReorderGrid { width: 300; height: 300 } }
    Component { id: reorderItem; ReorderGridItem { width: 50; height: 50 } }
    Component { id: ringChart; TrafficRingChart { width: 100; height: 100; segments: [{ value: 1, colour: "red" }] } }
    Component { id: lineChart; TrafficLineChart { width: 100; height: 60 } }
    Component { id: turningIcon; TurningIcon { } }
    Component { id: star; MorphingStarIndicator { } }
    Component { id: richText; RichContentText { width: 200; text: "see https://a.example" } }
    Component { id: iconFile; GroupIconImage { } }

    TestCase {
        name: "LifeCycle"
        when: windowShown

        function init() { LifeCycleLog.start() }
        function cleanup() { LifeCycleLog.stop() }

        function released(view) {
            tryVerify(function () { return LifeCycleLog.partsOf(view).indexOf("base") >= 0 }, 2000)
            return LifeCycleLog.partsOf(view)
        }

        function test_helperOrder() {
            const before = shared.applied
            const view = createTemporaryObject(probeView, window, { visible: false })
            compare(view.shows, 0)
            verify(!view.lifeCycle.shown)
            view.visible = true
            view.visible = false
            view.visible = true
            compare(view.shows, 1)
            view.destroy()
            compare(released("Probe"), ["watch", "first", "second", "base"])
            // The owned part went after the listener was off.
            tryVerify(function () { return shared.applied === before + 1 }, 2000)
            compare(LifeCycleLog.partsOf("Probe"),
                    ["watch", "first", "second", "base", "after applyProfile", "after setFlag"])
            // The value went as the call's argument.
            compare(shared.flag, false)
        }

        function test_sharedWorkWaitsForTheFrame() {
            const before = shared.applied
            const view = createTemporaryObject(probeView, window)
            view.lifeCycle.release()
            shared.flag = true
            compare(shared.applied, before)   // not during the release
            compare(shared.flag, true)
            verify(!view.watch.enabled)
            verify(view.lifeCycle.isReleased)
            tryVerify(function () { return shared.applied === before + 1 }, 2000)
            view.destroy()
            tryVerify(function () { return LifeCycleLog.entries.length >= 6 }, 2000)
            compare(shared.applied, before + 1)   // once
        }

        // view: the name in the log; at creation: what table A gives
        // (property: value); parts: what is released, in order.
        function test_views_data() {
            return [
                { tag: "PageScaffold", view: "PageScaffold", component: pageScaffold,
                  created: { searching: false, fabVisible: true, "keywords.length": 0 },
                  parts: ["scaffoldModel", "floatingLabel", "searchField", "base"] },
                { tag: "AutoScrollToEnd", view: "AutoScrollToEnd", component: autoScroll,
                  created: { isAutoScrolling: false }, parts: ["base"] },
                { tag: "SheetScaffold", view: "SheetScaffold", component: sheetScaffold, created: {}, parts: ["base"] },
                { tag: "CommonPopupBox", view: "CommonPopupBox", component: popupBox,
                  created: { isOpen: false, anchorPosition: Qt.point(0, 0), openOffset: Qt.point(0, 0) },
                  parts: ["base"] },
                { tag: "PopupItemList", view: "PopupItemList", component: popupList,
                  created: { showSubmenu: false, "subItems.length": 0 }, parts: ["base"] },
                { tag: "CardAnimationWrapper", view: "CardAnimationWrapper", component: cardWrapper,
                  created: {}, parts: ["entryController", "base"] },
                { tag: "TextEditDialog", view: "TextEditDialog", component: textDialog,
                  created: {}, parts: ["textField", "base"] },
                { tag: "KeyValueEditDialog with a key", view: "KeyValueEditDialog", component: keyValueDialog,
                  created: {}, parts: ["keyField", "valueField", "base"] },
                { tag: "KeyValueEditDialog without", view: "KeyValueEditDialog", component: valueDialog,
                  created: {}, parts: ["valueField", "base"] },
                { tag: "ReorderGrid", view: "ReorderGrid", component: reorderGrid,
                  created: { "model.dragIndex": -1, "model.targetIndex": -1, "model.dragSize": Qt.size(0, 0),
                             isDropping: false, "itemsNotifier.length": 0, reorderProgress: 0 },
                  parts: ["pendingDrop", "reorderController", "dropController", "wiggleController", "dragNotifiers",
                          "base"] },
                { tag: "ReorderGridItem", view: "ReorderGridItem", component: reorderItem,
                  created: { showRemove: true, dismissed: 0 }, parts: ["dismissController", "base"] },
                { tag: "TrafficRingChart", view: "TrafficRingChart", component: ringChart,
                  created: { "model.controller.running": false, "model.shownValues.length": 1 },
                  parts: ["ringController", "base"] },
                { tag: "TrafficLineChart", view: "TrafficLineChart", component: lineChart,
                  created: { "model.controller.running": false, "model.empty": true,
                             "model.drawnPoints.length": 0 },
                  parts: ["lineController", "base"] },
                { tag: "TurningIcon", view: "TurningIcon", component: turningIcon,
                  created: { "controller.running": false, "controller.value": 0 }, parts: ["turnController", "base"] },
                { tag: "MorphingStarIndicator", view: "MorphingStarIndicator", component: star,
                  created: {}, parts: ["turnController", "morphController", "base"] },
                // The recognisers go with the release; created with none
                // but those its text brings.
                { tag: "RichContentText", view: "RichContentText", component: richText,
                  created: { "linkRecognizers.length": 1 }, parts: ["linkRecognizers", "base"] },
                { tag: "CachedIconFile", view: "CachedIconFile", component: iconFile,
                  created: { shown: "placeholder" }, parts: ["base"] },
            ]
        }
        function read(object, path) {
            return path.split(".").reduce(function (o, key) { return o[key] }, object)
        }
        function test_views(data) {
            const view = createTemporaryObject(data.component, window)
            verify(view)
            for (const key in data.created)
                compare(read(view, key), data.created[key], key)
            // C++ views (the icon file) keep theirs inside.
            if (view.lifeCycle !== undefined)
                verify(view.lifeCycle.shown)
            view.destroy()
            compare(released(data.view), data.parts)
        }

        // First show, not creation, starts the card's entry.
        function test_cardEntryStartsOnFirstShow() {
            const card = createTemporaryObject(cardWrapper, window, { visible: false })
            verify(!card.entry.running)
            verify(!card.lifeCycle.shown)
            card.visible = true
            verify(card.lifeCycle.shown)
            verify(card.entry.running)
        }

        // The star turns from its first show, not from its creation.
        function test_starStartsOnFirstShow() {
            const indicator = createTemporaryObject(star, window, { visible: false })
            verify(!indicator.turn.running)
            verify(!indicator.morph.running)
            indicator.visible = true
            verify(indicator.turn.running)
            verify(indicator.morph.running)
        }

        // The recognisers are gone after the release, not before it.
        function test_richTextReleasesItsRecognisers() {
            const text = createTemporaryObject(richText, window)
            compare(text.linkRecognizers.length, 1)
            text.lifeCycle.release()
            compare(text.linkRecognizers.length, 0)
        }

        // The modal side sheet: first shown when opened, on the decelerate
        // curve (0, 0, 0, 1).
        function test_modalSideSheet() {
            const popup = createTemporaryObject(sideSheet, window)
            verify(!popup.lifeCycle.shown)
            popup.progress = 0.5
            compare(popup.slide, RoutePlanner.decelerate(0.5))
            popup.open()
            tryVerify(function () { return popup.lifeCycle.shown }, 2000)
            popup.destroy()
            compare(released("ModalSideSheet"), ["base"])
        }
    }
}
