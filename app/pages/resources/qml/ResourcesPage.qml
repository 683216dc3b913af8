// "Resources": the core's four geo databases, one row each with its file's
// size and age, its download location, Edit (the location, stored for the
// next configuration) and Sync (the core downloads it now).
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Actions
import Tarvix.Pages.Resources

Item {
    id: page
    objectName: "resourcesPage"
    property string label: "resources"
    readonly property alias model: geo
    readonly property alias list: list

    GeoDataModel {
        id: geo
        onFailureShown: function (title, text) { Routes.showMessageDialog(text, title) }
    }

    Component { id: urlDialog; UrlEditDialog {} }

    // The location dialog of a row; "Invalid url" titled with the type when
    // the answer has no scheme.
    function editRow(row, type, url) {
        const route = Routes.showCommonDialog(function () {
            return urlDialog.createObject(null, { title: type, value: url, defaultValue: geo.defaultUrl(row) })
        })
        if (route)
            route.then(function (answer) {
                if (answer === undefined || answer === null || !page.visible)
                    return
                if (geo.edit(row, answer) === "invalid")
                    Routes.showMessageDialog("Invalid url", type)
            })
        return route
    }

    onVisibleChanged: if (visible) geo.refresh()

    PageScaffold {
        anchors.fill: parent
        title: L10n.resources

        ListView {
            id: list
            objectName: "geoDataRows"
            anchors.fill: parent
            clip: true
            model: geo
            delegate: Column {
                id: row
                required property int index
                required property string type
                required property string fileName
                required property string url
                required property string info
                required property bool busy
                width: ListView.view.width
                objectName: "geoRow_" + type

                GeoDataItem {
                    x: 16
                    width: row.width - 32
                    source: ({ name: row.type, key: row.type, fileName: row.fileName })
                    Column {
                        width: parent.width
                        spacing: 4
                        Label {
                            objectName: "geoInfo"
                            width: parent.width
                            // One line high also while empty.
                            text: row.info.length > 0 ? row.info : " "
                            color: WidgetPalette.onSurfaceVariant
                        }
                        Label {
                            objectName: "geoUrl"
                            visible: row.url.length > 0
                            width: parent.width
                            text: row.url
                            font.pixelSize: AppTheme.bodySmall.pixelSize
                            color: WidgetPalette.onSurfaceVariant
                            elide: Text.ElideMiddle
                        }
                        Row {
                            spacing: 8
                            Button {
                                objectName: "geoEdit_" + row.type
                                text: "\u270E " + L10n.edit
                                flat: true
                                onClicked: page.editRow(row.index, row.type, row.url)
                            }
                            Button {
                                objectName: "geoSync_" + row.type
                                visible: !row.busy
                                text: "\u21BB " + L10n.sync
                                flat: true
                                onClicked: geo.sync(row.index)
                            }
                            BusyIndicator {
                                objectName: "geoBusy_" + row.type
                                visible: row.busy
                                running: row.busy
                                width: 32
                                height: 32
                            }
                        }
                    }
                }
                Rectangle {
                    visible: row.index < list.count - 1
                    x: 16
                    width: row.width - 32
                    height: 1
                    color: WidgetPalette.outlineVariant
                }
            }
        }
    }
}
