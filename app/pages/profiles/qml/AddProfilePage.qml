// The three ways to add a profile: a QR code in an image, a file, a
// subscription URL. Each road is the app controller's; once there is
// something to add, what is open closes and the profiles page shows the work.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

SheetScaffold {
    id: page
    objectName: "addProfilePage"
    title: L10n.add + L10n.profile
    readonly property alias controller: adder
    readonly property alias options: entries

    AddProfileOptionsModel { id: entries }
    AddProfileController {
        id: adder
        // Every route above the first one closes (this page and any dialog).
        onLeave: {
            const root = Routes.navigatorKey
            while (root && root.canPop)
                root.pop(undefined)
        }
    }
    Component { id: urlDialog; TextEditDialog {} }

    function openUrlDialog() {
        const route = Routes.showCommonDialog(function () {
            return urlDialog.createObject(null, {
                title: L10n.importFromURL, labelText: L10n.url, value: "",
                inputMethodHints: Qt.ImhUrlCharactersOnly, autovalidateMode: "onUnfocus",
                validator: function (text) { const m = adder.validateUrl(text); return m.length > 0 ? m : null }
            })
        })
        if (route)
            route.then(function (text) {
                if (typeof text === "string" && text.length > 0)
                    adder.importFromUrl(text)
            })
        return route
    }

    function choose(key) {
        if (key === "qrcode")
            adder.importFromQrCode()
        else if (key === "file")
            adder.importFromFile()
        else if (key === "url")
            openUrlDialog()
    }

    body: ListView {
        objectName: "addProfileOptions"
        clip: true
        model: entries
        delegate: ListItem {
            required property string key
            required property string titleKey
            required property string descKey
            required property string icon
            objectName: "addProfile_" + key
            width: ListView.view ? ListView.view.width : 0
            title: L10n.message(titleKey)
            subtitle: L10n.message(descKey)
            leading: Component {
                Label {
                    width: 24
                    horizontalAlignment: Text.AlignHCenter
                    text: icon === "qr_code" ? "\u25A6" : icon === "upload_file" ? "\u2191" : "\u2601"
                    font.pixelSize: 22
                    color: Material.foreground
                }
            }
            onTap: page.choose(key)
        }
    }
}
