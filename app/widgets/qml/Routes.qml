pragma Singleton
// How every page, sheet and dialog of the app is opened. Each helper
// returns the Route it pushed; its result arrives through
// `route.then(callback)` or `route.closed(result)`. Contexts are the Items
// the caller calls from: their nearest navigator is the one whose page or
// modal route holds them, the root navigator (`navigatorKey`, set by the
// app root) when none does.
import QtQuick
import Tarvix.L10n
import Tarvix.Widgets

QtObject {
    id: routes

    // The app's root navigator.
    property Item navigatorKey
    // Mobile view: pages and bottom sheets instead of modal pages and side sheets.
    property bool isMobileView: false
    // Every route shown on any navigator, to find the one around a context.
    property var openRoutes: []

    readonly property Component routeType: Component { Route {} }
    // By name: the dialogs themselves close through Routes.
    property Component messageDialogType
    property Component failuresDialogType
    function dialogType(name) {
        const made = Qt.createComponent(Qt.resolvedUrl(name + ".qml"))
        if (made.status !== Component.Ready)
            throw new Error(made.errorString())
        return made
    }

    function track(route) { openRoutes = openRoutes.concat([route]) }
    function untrack(route) { openRoutes = openRoutes.filter(function (r) { return r !== route }) }

    function makeRoute(fields) { return routeType.createObject(null, fields) }

    // The open route whose page or popup holds the item, or null.
    function routeOf(item) {
        for (let a = item; a; a = a.parent) {
            for (let i = 0; i < openRoutes.length; ++i)
                if (openRoutes[i].container === a)
                    return openRoutes[i]
        }
        return null
    }

    function navigatorOf(context, rootNavigator) {
        if (rootNavigator || !context)
            return navigatorKey
        for (let a = context; a; a = a.parent) {
            if (a.isNavigator === true)
                return a
            for (let i = 0; i < openRoutes.length; ++i)
                if (openRoutes[i].container === a)
                    return openRoutes[i].navigator
        }
        return navigatorKey
    }

    function requireRoot() {
        if (!navigatorKey)
            throw new Error("no root navigator: the app root is not shown yet")
        return navigatorKey
    }

    // A page route from a page builder (Component or function (context, type)).
    function buildPageRoute(builder) { return makeRoute({ kind: "page", builder: builder }) }

    // Pushes what routeBuilder(close) returns; close() pops the navigator
    // only while that route is still its current one.
    function pushRoute(routeBuilder, navigator) {
        let route = null
        const close = function () {
            if (route && route.isCurrent)
                route.navigator.pop(undefined)
        }
        route = routeBuilder(close)
        return navigator.push(route)
    }

    // Pops the nearest (or the root) navigator with the result, unless the
    // route around the context is covered by another one. True when popped.
    function popIfCurrent(context, rootNavigator, result) {
        const route = routeOf(context)
        if (route && !route.isCurrent)
            return false
        const navigator = navigatorOf(context, rootNavigator === true)
        return navigator ? navigator.pop(result) : false
    }

    function pushPlanned(plan, context, builder) {
        const navigator = navigatorOf(context, false) || requireRoot()
        return navigator.push(makeRoute({
            kind: plan.kind, builder: builder, sheetType: plan.type, context: context,
            maxWidth: plan.maxWidth, blur: plan.blur, isScrollControlled: plan.isScrollControlled
        }))
    }

    function openPage(page, context) { return pushPlanned(RoutePlanner.planPage(isMobileView), context, page) }

    // options: { width, blurBackground (true), forcePage (false) }
    function openSidePage(context, builder, options) {
        return pushPlanned(RoutePlanner.planSidePage(isMobileView, options || {}), context, builder)
    }

    // options: { isScrollControlled (false) }
    function openSheet(context, builder, options) {
        return pushPlanned(RoutePlanner.planSheet(isMobileView, options || {}), context, builder)
    }

    // constraints: { maxWidth } (unbounded when absent); filter: blur behind.
    function showSideSheet(builder, constraints, context, filter, isScrollControlled) {
        return pushPlanned({ kind: "sideSheet", type: SheetType.sideSheet, blur: !!filter,
                             maxWidth: constraints ? constraints.maxWidth : undefined,
                             isScrollControlled: isScrollControlled === true }, context, builder)
    }

    // The dialog (a CommonDialog Component, Item or builder) on the root
    // navigator; it closes with what it pops, undefined from the barrier.
    function showCommonDialog(dialog, blurBackground) {
        return requireRoot().push(makeRoute({ kind: "dialog", builder: dialog, blur: blurBackground !== false }))
    }

    // true (Confirm), false (Cancel) or undefined (the barrier).
    function showMessageDialog(message, title, cancelable) {
        return showCommonDialog(function () {
            if (!messageDialogType)
                messageDialogType = dialogType("MessageDialog")
            return messageDialogType.createObject(null, {
                message: message, title: title || L10n.tip, cancelable: cancelable !== false })
        }, true)
    }

    // Runs a user action: its result, or undefined when it threw or its
    // thenable failed; the failure is logged once and shown (a toast when
    // silent, the default; else the message dialog, not awaited).
    // options: { title, onStart, onEnd, silent }
    function safeRun(action, options) {
        const o = options || {}
        if (o.onStart)
            o.onStart()
        const fail = function (e) {
            try {
                const text = e && e.message !== undefined ? String(e.message) : String(e)
                const shown = SafeRun.report(o.title === undefined ? null : o.title, text,
                                             e && e.stack ? String(e.stack) : "", o.silent !== false)
                if (shown.text !== undefined)
                    showMessageDialog(shown.text, shown.title, true)
            } finally {
                if (o.onEnd)
                    o.onEnd()
            }
            return undefined
        }
        let result
        try {
            result = action()
        } catch (e) {
            return fail(e)
        }
        if (result && typeof result.then === "function")
            return result.then(function (v) { if (o.onEnd) o.onEnd(); return v }, fail)
        if (o.onEnd)
            o.onEnd()
        return result
    }

    // failures: [{ name, message }] or [[name, message]], in order.
    function showFailuresDialog(failures) {
        return showCommonDialog(function () {
            if (!failuresDialogType)
                failuresDialogType = dialogType("FailuresDialog")
            return failuresDialogType.createObject(null, { failures: failures || [] })
        }, true)
    }
}
