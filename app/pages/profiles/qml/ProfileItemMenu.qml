// A profile card's menu: edit, preview, sync (URL profiles), more
// (override, copy link) and delete.
import QtQuick
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

CommonPopupMenu {
    id: menu
    objectName: "profileItemMenu"
    property string profileId
    property string label
    property bool isUrl: false
    property ProfilesPageController controller
    property ProfileActions actions
    // The card the menu belongs to: pages open from it.
    property Item context

    minWidth: 200
    items: {
        const entries = [
            { label: L10n.edit, onPressed: function () { menu.actions.openEdit(menu.context, menu.profileId) } },
            { label: L10n.preview, onPressed: function () { menu.actions.preview(menu.context, menu.profileId) } }
        ]
        if (menu.isUrl)
            entries.push({ label: L10n.sync, onPressed: function () { menu.controller.updateProfileFromMenu(menu.profileId) } })
        const more = [
            { label: L10n.override, onPressed: function () { menu.actions.openOverride(menu.context, menu.profileId) } }
        ]
        if (menu.isUrl)
            more.push({ label: L10n.copyLink, onPressed: function () { menu.controller.copyProfileUrl(menu.profileId) } })
        entries.push({ label: L10n.more, subItems: more })
        entries.push({ label: L10n.delete, danger: true,
                       onPressed: function () { menu.actions.confirmDelete(menu.profileId) } })
        return entries
    }
}
