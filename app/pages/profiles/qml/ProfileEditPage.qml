// Edits one profile: its name, for a subscription its URL and automatic
// update, and for a stored file its text (in the code editor) or a new
// file (Upload). The steps are ProfileEditController's.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Profiles

SheetScaffold {
    id: page
    objectName: "profileEditPage"
    property alias profileId: edit.profileId
    // The page's ProfileActions (the code editor comes from it).
    property QtObject actions
    readonly property alias controller: edit
    readonly property alias nameField: nameField
    readonly property alias urlField: urlField
    readonly property alias intervalField: intervalField
    property bool autoUpdate: edit.autoUpdate
    title: L10n.edit + L10n.profile

    ProfileEditController { id: edit }

    // The form's checks, shown under the fields when saving.
    function validate() {
        nameField.message = edit.validateName(nameField.text)
        urlField.message = edit.isUrl ? edit.validateUrl(urlField.text) : ""
        intervalField.message = edit.isUrl && page.autoUpdate
            ? edit.validateUpdateInterval(intervalField.text) : ""
        return nameField.message === "" && urlField.message === "" && intervalField.message === ""
    }

    function close() { Routes.popIfCurrent(page, false, undefined) }

    function save() {
        if (!validate())
            return
        const run = function (disable) {
            edit.save(nameField.text, edit.isUrl ? urlField.text : edit.urlText, page.autoUpdate,
                      intervalField.text, disable, function (ok, error) {
                if (ok) page.close()
                else Routes.showMessageDialog(error, L10n.tip, false)
            })
        }
        if (edit.asksToDisableAutoUpdate(edit.isUrl ? urlField.text : edit.urlText, page.autoUpdate))
            Routes.showMessageDialog(L10n.profileHasUpdate, L10n.tip).then(function (yes) { run(yes === true) })
        else
            run(false)
    }

    // Leaving with uploaded or edited content not saved asks first.
    function confirmLeave() {
        if (!edit.hasPendingContent)
            return true
        return new Promise(function (resolve) {
            Routes.showMessageDialog(L10n.fileIsUpdate, L10n.tip).then(function (yes) {
                if (yes === true) {
                    page.save()
                    resolve(false)
                } else {
                    resolve(true)
                }
            })
        })
    }

    function openEditor() {
        const editor = page.actions ? page.actions.editorComponent() : null
        if (!editor)
            return
        edit.loadEditorText(function (text, error) {
            if (error !== "") {
                Routes.showMessageDialog(error, L10n.tip, false)
                return
            }
            const save = function (editorPage, title, value) {
                edit.validateProfileText(value, function (message) {
                    if (message !== "") Routes.showMessageDialog(message, L10n.tip, false)
                    else editorPage.close(value)
                })
            }
            // The navigator draws its pages below open sheets: from this
            // side sheet the editor opens as a sheet as wide as the window.
            Routes.showSideSheet(function () {
                return editor.createObject(null, {
                    title: edit.editorTitle, initialText: text, languages: ["yaml"], titleEditable: false,
                    supportRemoteDownload: false, saveCallback: save,
                    popCallback: function (editorPage, title, value) {
                        if (value === edit.editedFileText)
                            return true
                        return new Promise(function (resolve) {
                            Routes.showMessageDialog(L10n.hasCacheChange, title).then(function (yes) {
                                if (yes !== true) {
                                    resolve(true)
                                    return
                                }
                                save(editorPage, title, value)
                                resolve(false)
                            })
                        })
                    }
                })
            }, undefined, page, false).then(function (result) {
                if (typeof result === "string")
                    edit.acceptEditedText(result)
            })
        })
    }

    onBack: function () { popScope.requestBack() }

    body: CommonPopScope {
        id: popScope
        onWillPop: function () { return page.confirmLeave() }
        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: form.implicitHeight + 8 + 72
            clip: true
            ColumnLayout {
                id: form
                x: 16
                y: 8
                width: flick.width - 32
                spacing: 24

                EditField {
                    id: nameField
                    objectName: "nameField"
                    Layout.fillWidth: true
                    labelText: L10n.name
                    text: edit.labelText
                    maxLines: 1
                    onSubmitted: if (urlField.visible) urlField.input.forceActiveFocus()
                }
                EditField {
                    id: urlField
                    objectName: "urlField"
                    Layout.fillWidth: true
                    visible: edit.isUrl
                    labelText: L10n.url
                    text: edit.urlText
                    maxLines: 5
                    inputMethodHints: Qt.ImhUrlCharactersOnly
                    onSubmitted: if (intervalField.visible) intervalField.input.forceActiveFocus()
                }
                ListItem {
                    objectName: "autoUpdateItem"
                    Layout.fillWidth: true
                    visible: edit.isUrl
                    title: L10n.autoUpdate
                    delegate: SwitchItem {
                        value: page.autoUpdate
                        onChanged: function (value) { if (value !== page.autoUpdate) page.autoUpdate = value }
                    }
                }
                EditField {
                    id: intervalField
                    objectName: "intervalField"
                    Layout.fillWidth: true
                    visible: edit.isUrl && page.autoUpdate
                    labelText: L10n.autoUpdateInterval
                    text: edit.intervalText
                    maxLines: 1
                }
                ListItem {
                    objectName: "fileItem"
                    Layout.fillWidth: true
                    visible: edit.hasFileInfo
                    title: L10n.profile
                    subtitle: edit.fileInfoText
                }
                Row {
                    visible: edit.hasFileInfo
                    spacing: 8
                    CommonChip {
                        objectName: "editFileChip"
                        label: L10n.edit
                        onPressed: page.openEditor()
                    }
                    CommonChip {
                        objectName: "uploadChip"
                        label: L10n.upload
                        onPressed: edit.pickProfileFile()
                    }
                }
            }
        }
        RoundButton {
            objectName: "saveButton"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 16
            highlighted: true
            radius: 16
            padding: 16
            enabled: !edit.busy
            text: "\u2713  " + L10n.save
            onClicked: page.save()
        }
    }
}
