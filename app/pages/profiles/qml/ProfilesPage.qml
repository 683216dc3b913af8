// The profiles page of the home shell: one card per profile, update all,
// sort, and the add button. The logic is ProfilesPageController's.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

Item {
    id: page
    objectName: "profilesPage"
    property string label
    readonly property alias controller: pageController
    readonly property alias actions: profileActions
    readonly property bool isEmpty: pageController.model.count === 0

    ProfilesPageController {
        id: pageController
        onFailuresReady: function (failures) { Routes.showFailuresDialog(failures) }
    }

    Component {
        id: sortPage
        ProfilesSortPage {}
    }
    ProfileActions {
        id: profileActions
        controller: pageController
    }

    function openSort() {
        const items = pageController.sortItems()
        Routes.openSheet(page, function (context, type) {
            return sortPage.createObject(null, { sheetType: type, items: items, controller: pageController })
        })
    }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        title: L10n.profiles
        isLoading: pageController.isLoading
        actions: [
            ToolButton {
                objectName: "updateAllButton"
                visible: !page.isEmpty
                text: "\u21BB"
                font.pixelSize: 22
                enabled: !pageController.updatingAll
                ToolTip.text: L10n.sync
                onClicked: pageController.updateAllProfiles()
            },
            ToolButton {
                objectName: "sortButton"
                visible: !page.isEmpty
                text: "\u21C5"
                font.pixelSize: 22
                ToolTip.text: L10n.profilesSort
                onClicked: page.openSort()
            }
        ]
        floatingActionButton: FloatingLabelButton {
            objectName: "addProfileButton"
            label: L10n.addProfile
            text: "+"
            onClicked: Routes.openSidePage(page, function (context, type) {
                return profileActions.addPage.createObject(null, { sheetType: type })
            })
        }

        NullStatus {
            objectName: "profilesEmpty"
            visible: page.isEmpty
            label: L10n.nullProfileDesc
            illustration: Component { EmptyIllustration { kind: "profile" } }
        }

        GridView {
            id: grid
            objectName: "profilesGrid"
            visible: !page.isEmpty
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.topMargin: 16
            anchors.rightMargin: 16 - spacing
            bottomMargin: 88
            clip: true
            readonly property real spacing: AppTheme.applyTextScaleDown(14)
            readonly property int columns: pageController.columnsFor(page.width)
            cellWidth: width / columns
            cellHeight: 96 + spacing
            model: pageController.model
            ScrollBar.vertical: CommonScrollBar {}
            delegate: Item {
                id: cell
                required property string profileId
                required property string label
                required property bool isUrl
                required property bool isCurrent
                required property bool isUpdating
                required property var subscriptionInfo
                required property string timeText
                width: grid.cellWidth
                height: grid.cellHeight
                ProfileItem {
                    width: parent.width - grid.spacing
                    height: parent.height - grid.spacing
                    profileId: cell.profileId
                    label: cell.label
                    isUrl: cell.isUrl
                    isCurrent: cell.isCurrent
                    isUpdating: cell.isUpdating
                    subscriptionInfo: cell.subscriptionInfo
                    timeText: cell.timeText
                    controller: pageController
                    actions: profileActions
                    onSelect: function (id) { pageController.select(id) }
                }
            }
        }
    }
}
