pragma Singleton
// Shows the new-version dialog over the current screen (the root
// navigator); its close pops it while it is the current route. Returns the
// route.
import QtQuick
import Tarvix.Widgets

QtObject {
    id: dialogs

    property Component routeShape: Component { UpdateDialogRoute {} }
    property Component dialogType: Component { UpdateAvailableDialog {} }

    // openLink(url): the host's launcher for "Update Now".
    function show(context, message, link, openLink) {
        const navigator = Routes.requireRoot()
        return navigator.push(Routes.makeRoute({
            kind: "dialog", context: context, shape: routeShape,
            builder: function () {
                const made = dialogType.createObject(null, {
                    message: message || "", link: link || "",
                    openExternal: typeof openLink === "function" ? openLink : null })
                made.closeHandler = function () { Routes.popIfCurrent(made, true) }
                return made
            }
        }))
    }
}
