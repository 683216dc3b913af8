// The running configuration's proxy providers and rule providers, each
// section under its title, one card per provider; the sync action updates
// them all and lists the failures once, after all have ended.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Providers

SheetScaffold {
    id: page
    objectName: "page_providers"
    title: L10n.providers
    readonly property alias controller: controller

    ProvidersController {
        id: controller
        onFailuresRequested: failures => Routes.showFailuresDialog(failures)
        onMessageRequested: (title, text) => Routes.showMessageDialog(text, title, false)
    }

    actions: [
        ToolButton {
            objectName: "updateAllButton"
            text: "\u21BB"
            onClicked: controller.updateAll()
        }
    ]

    body: ListView {
        objectName: "providersList"
        clip: true
        bottomMargin: 16
        model: controller.model
        delegate: Loader {
            required property var model
            width: ListView.view ? ListView.view.width : 0
            sourceComponent: model.kind === "title" ? titleRow : cardRow
            property var row: model

            Component {
                id: titleRow
                SectionTitle {
                    objectName: "sectionTitle_" + row.titleKey
                    title: L10n.message(row.titleKey)
                }
            }
            Component {
                id: cardRow
                Item {
                    implicitHeight: box.implicitHeight + 12
                    CommonCard {
                        id: box
                        type: "filled"
                        radius: 20
                        x: 16
                        y: 6
                        width: parent.width - 32
                        ProviderCard {
                            width: parent.width
                            name: row.name
                            vehicleType: row.vehicleType
                            timeLine: row.timeLine
                            subscription: row.subscription === undefined ? null : row.subscription
                            updating: row.updating
                            onSyncRequested: controller.sync(row.name)
                            onUploadRequested: controller.upload(row.name)
                        }
                    }
                }
            }
        }
    }
}
