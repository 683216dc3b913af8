// "Backup and Restore": the remote section (the bound WebDAV account with
// its connectivity, the file name, backup and restore), the local section
// (backup to and restore from a file) and the restore strategy.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "backupPage"
    readonly property alias model: backup
    property bool shown: true

    BackupPageModel { id: backup }
    Component.onDestruction: shown = false
    Component { id: textDialog; TextEditDialog {} }

    function editFileName() {
        const route = Routes.showCommonDialog(function () {
            return textDialog.createObject(null, {
                title: L10n.message("file"), value: backup.fileName, labelText: L10n.message("file"),
                resetValue: "backup.zip"
            })
        })
        route.then(function (name) { if (name !== undefined && name !== null) backup.setFileName(name) })
        return route
    }
    // The option first; the operation only while the page is still shown.
    function restore(remote) {
        const route = BackupDialogs.chooseRestoreOption()
        route.then(function (option) {
            if (option === undefined || option === null || !page.shown) return
            if (remote) backup.restoreFromDav(option)
            else backup.restoreFromFile(option)
        })
        return route
    }
    function chooseStrategy() {
        const route = BackupDialogs.showRestoreStrategyDialog(backup)
        route.then(function (s) { if (s !== undefined && s !== null) backup.setRestoreStrategy(s) })
        return route
    }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.message("backupAndRestore")

        BusyIndicator {
            objectName: "backupBusy"
            anchors.top: parent.top
            anchors.right: parent.right
            z: 2
            running: backup.busy
            visible: backup.busy
        }

        Flickable {
            anchors.fill: parent
            clip: true
            contentHeight: column.implicitHeight + 16
            Column {
                id: column
                width: parent.width

                SectionTitle { title: L10n.message("remote") }
                ListItem {
                    objectName: "davUnbound"
                    visible: !backup.bound
                    width: column.width
                    title: L10n.message("noInfo")
                    subtitle: L10n.message("pleaseBindWebDAV")
                    leading: Component { Label { text: "\uD83D\uDC64"; font.pixelSize: 20 } }
                    trailing: Component {
                        Button {
                            objectName: "davBind"
                            text: L10n.message("bind")
                            onClicked: BackupDialogs.showDavSettingsDialog()
                        }
                    }
                }
                Column {
                    visible: backup.bound
                    width: column.width
                    ListItem {
                        objectName: "davAccountRow"
                        width: column.width
                        title: backup.user
                        leading: Component { Label { text: "\uD83D\uDC64"; font.pixelSize: 20 } }
                        trailing: Component {
                            Button {
                                objectName: "davEdit"
                                text: L10n.message("edit")
                                onClicked: BackupDialogs.showDavSettingsDialog()
                            }
                        }
                    }
                    Item {
                        width: column.width
                        height: connectivityRow.height + 8
                        Row {
                            id: connectivityRow
                            x: 72
                            spacing: 6
                            Label { id: connectivityLabel; text: L10n.message("connectivity") }
                            BusyIndicator {
                                visible: backup.connectivity === "checking"
                                running: visible
                                width: 16
                                height: 16
                            }
                            Rectangle {
                                objectName: "connectivityDot"
                                readonly property string state: backup.connectivity
                                visible: state !== "checking"
                                y: (connectivityLabel.height - height) / 2
                                width: 10
                                height: 10
                                radius: 5
                                color: state === "ok" ? "#10B981" : "#EF4444"
                            }
                        }
                    }
                    ListItem {
                        objectName: "davFileRow"
                        width: column.width
                        title: L10n.message("file")
                        subtitle: backup.fileName
                        onTap: page.editFileName()
                    }
                    ListItem {
                        objectName: "davBackup"
                        width: column.width
                        title: L10n.message("backup")
                        subtitle: L10n.message("remoteBackupDesc")
                        onTap: backup.backupToDav()
                    }
                    ListItem {
                        objectName: "davRestore"
                        width: column.width
                        title: L10n.message("restore")
                        subtitle: L10n.message("restoreFromWebDAVDesc")
                        onTap: page.restore(true)
                    }
                }

                SectionTitle { title: L10n.message("local") }
                ListItem {
                    objectName: "localBackup"
                    width: column.width
                    title: L10n.message("backup")
                    subtitle: L10n.message("localBackupDesc")
                    onTap: backup.backupToFile()
                }
                ListItem {
                    objectName: "localRestore"
                    width: column.width
                    title: L10n.message("restore")
                    subtitle: L10n.message("restoreFromFileDesc")
                    onTap: page.restore(false)
                }

                SectionTitle { title: L10n.message("options") }
                ListItem {
                    objectName: "restoreStrategyRow"
                    width: column.width
                    title: L10n.message("restoreStrategy")
                    onTap: page.chooseStrategy()
                    trailing: Component {
                        Button {
                            objectName: "restoreStrategyButton"
                            flat: true
                            text: backup.restoreStrategyText
                            onClicked: page.chooseStrategy()
                        }
                    }
                }
            }
        }
    }
}
