// What the cards' menus open: the edit page, the preview, the override
// page and the delete question. Pages open from the card they belong to.
import QtQuick
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

QtObject {
    id: actions
    property ProfilesPageController controller

    readonly property Component editPage: Component { ProfileEditPage {} }
    readonly property Component overridePage: Component { ProfileOverridePage {} }
    readonly property Component addPage: Component { AddProfilePage {} }

    // The code editor's page, from its own module once the app has it.
    function editorComponent() {
        const made = Qt.createComponent("qrc:/qt/qml/Tarvix/Pages/Editor/EditorPage.qml")
        if (made.status === Component.Ready)
            return made
        console.warn("the code editor page is not in the app: " + made.errorString())
        return null
    }

    function openEdit(context, profileId) {
        return Routes.openSidePage(context, function (ctx, type) {
            return editPage.createObject(null, { sheetType: type, profileId: profileId, actions: actions })
        })
    }

    function preview(context, profileId) {
        previewWith(controller, context, profileId)
    }

    // The built configuration in the editor, read-only; a profile gone
    // meanwhile opens nothing (the builder does not call back).
    function previewWith(builder, context, profileId) {
        const done = function (title, text) {
            if (Routes.routeOf(context) === null && !context.visible)
                return
            const editor = editorComponent()
            if (!editor)
                return
            Routes.openPage(function () {
                return editor.createObject(null, { title: title, initialText: text, languages: ["yaml"],
                                                   titleEditable: false })
            }, context)
        }
        if (profileId === undefined)
            builder.previewProfile(done)
        else
            builder.previewProfile(profileId, done)
    }

    function openOverride(context, profileId) {
        return Routes.openPage(function () {
            return overridePage.createObject(null, { profileId: profileId, profileActions: actions })
        }, context)
    }

    function confirmDelete(profileId) {
        Routes.showMessageDialog(L10n.deleteTip(L10n.profile), L10n.tip).then(function (yes) {
            if (yes === true)
                controller.deleteProfile(profileId)
        })
    }
}
