// The page that shows and edits configuration text: profile files (YAML),
// the built configuration in preview (read-only) and override scripts
// (JavaScript). A title field, the highlighted code editor (line numbers,
// folding, search, undo and redo), import from a file or a URL; saving and
// leaving are the opener's callbacks.
//
// Opening it (a full page in mobile view, the modal page route otherwise):
//
//     import Tarvix.Pages.Editor
//     Component { id: editorPage; EditorPage {} }
//     ...
//     Routes.openPage(function () {
//         return editorPage.createObject(null, {
//             title: profile.label,
//             titleEditable: false,
//             initialText: text,
//             languages: ["yaml"],
//             saveCallback: function (page, title, text) {
//                 // validate, store ...; then close the page with a result:
//                 page.close(text)
//             },
//             popCallback: function (page, title, text) {
//                 return true   // or a thenable (Promise) of a bool
//             }
//         })
//     }, context).then(function (result) {
//         // result: what saveCallback closed the page with; undefined
//         // when it was left without saving
//     })
//
// Arguments (set at creation; later changes are not followed):
// - title: text in the title field at the start.
// - initialText: the editor's text at the start.
// - languages: the highlight modes, any of "yaml", "javascript", "json"
//   (the first one that is known colours the text; none: plain text).
// - supportRemoteDownload: shows the menu's "External fetch" submenu
//   (import from a URL or a file); never on a read-only page.
// - titleEditable: the title field takes input (at most 40 characters).
// - saveCallback (the save callback; QML reads a name "onSave" as the handler
//   of a signal "save", so no property can have it): function (page, title,
//   text), called by the save button. Without it the page is read-only: no
//   save button, no import, no keyboard focus in the editor (search still
//   works). The page neither validates nor closes on its own: the callback
//   calls page.close(result) when it is done.
// - popCallback (the leave callback, named so for the same reason):
//   function (page, title, text) -> bool or a thenable of bool, asked on
//   back (the back button, Escape); the page closes only on true and only
//   while it is still shown. Without it back closes the page.
//
// What the page offers its callbacks and tests:
// - close(result): closes the page's route with the result (nothing while
//   another route covers it).
// - requestBack(): the back rule above.
// - titleText: the title now; editorText(): the text now (lines joined by
//   "\n"; a function, as the text may be megabytes).
// - readOnly, canSave; openSearch(), undo(), redo(), importFromFile(),
//   importFromUrl() as the menu runs them.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Editor

Item {
    id: page
    objectName: "editorPage"

    property string title
    property string initialText
    property var languages: []
    property bool supportRemoteDownload: false
    property bool titleEditable: false
    property var saveCallback: null
    property var popCallback: null

    readonly property bool readOnly: typeof saveCallback !== "function"
    readonly property alias titleText: titleField.text
    readonly property bool canSave: !readOnly && (controller.textDiffers || titleField.text !== title)
    readonly property bool showsImport: supportRemoteDownload && !readOnly
    readonly property alias controller: controller
    readonly property alias findController: findController
    readonly property alias editor: area
    readonly property alias gutter: gutter

    function editorText() { return controller.text() }

    function close(result) { return Routes.popIfCurrent(page, false, result) }

    function requestBack() { return popScope.requestBack() }

    function save() {
        if (page.canSave)
            page.saveCallback(page, titleField.text, controller.text())
    }

    // The selection, when it lies on one line, becomes the query.
    function openSearch() {
        const selected = area.selectedText
        if (selected.length > 0 && selected.indexOf("\u2029") < 0 && selected.indexOf("\n") < 0)
            findController.query = selected
        findController.openSearch()
    }

    function undo() { area.undo() }
    function redo() { area.redo() }

    // Imports change the text: never on a read-only page.
    function importFromFile() {
        if (page.readOnly)
            return undefined
        return Routes.safeRun(function () {
            const error = controller.importFile()
            if (error.length > 0)
                throw new Error(error)
            area.cursorPosition = 0
        }, { title: L10n.importFile })
    }

    function importFromUrl() {
        if (page.readOnly)
            return null
        const route = Routes.showCommonDialog(function () {
            return urlDialog.createObject(null)
        })
        route.then(function (url) {
            if (typeof url !== "string")
                return
            Routes.safeRun(function () { return page.fetchInto(url) }, { title: L10n.importUrl })
        })
        return route
    }

    // The download as a thenable: settles once the controller has the
    // answer (the text replaced) or the failure (the text unchanged).
    function fetchInto(url) {
        return new Promise(function (resolve, reject) {
            const done = function (error) {
                controller.urlImportFinished.disconnect(done)
                if (error.length > 0) {
                    reject(new Error(error))
                } else {
                    area.cursorPosition = 0
                    resolve(true)
                }
            }
            controller.urlImportFinished.connect(done)
            controller.importUrl(url)
        })
    }

    readonly property var menuItems: {
        const items = [
            { label: L10n.search, onPressed: page.openSearch },
            { label: L10n.undo, onPressed: controller.canUndo ? page.undo : undefined },
            { label: L10n.redo, onPressed: controller.canRedo ? page.redo : undefined }
        ]
        if (page.showsImport)
            items.push({ label: L10n.externalFetch, subItems: [
                { label: L10n.importUrl, onPressed: page.importFromUrl },
                { label: L10n.importFile, onPressed: page.importFromFile }
            ] })
        return items
    }

    readonly property LifeCycle lifeCycle: LifeCycle { view: "EditorPage" }

    EditorController {
        id: controller
        document: area.textDocument
        languages: page.languages
    }
    FindController {
        id: findController
        document: area.textDocument
        onCurrentMatchChanged: {
            if (currentIndex >= 0) {
                controller.reveal(currentStart)
                area.select(currentStart, currentEnd)
            }
        }
    }
    EditorSelectionMenu {
        id: selectionMenu
    }
    Component.onCompleted: controller.load(page.initialText)
    Component.onDestruction: if (selectionMenu && selectionMenu.entry) selectionMenu.hide()

    Component {
        id: urlDialog
        TextEditDialog {
            title: L10n["import"]
            labelText: L10n.url
            value: ""
            inputMethodHints: Qt.ImhUrlCharactersOnly
            validator: function (text) {
                const problem = EditorSupport.urlProblem(text)
                return problem === "empty" ? L10n.emptyTip(L10n.value)
                     : problem === "url" ? L10n.urlTip(L10n.value) : null
            }
        }
    }

    Keys.onEscapePressed: function (event) {
        if (findController.active) findController.close()
        else page.requestBack()
    }

    CommonPopScope {
        id: popScope
        anchors.fill: parent
        onWillPop: function () {
            return typeof page.popCallback === "function" ? page.popCallback(page, titleField.text, controller.text()) : true
        }

        PageScaffold {
            id: scaffold
            anchors.fill: parent
            title: titleField.text

            appBar: ToolBar {
                anchors.fill: parent
                Material.background: "transparent"
                // A Material tool bar writes in white for its primary colour.
                Material.foreground: WidgetPalette.onSurface
                Material.elevation: 0

                RowLayout {
                    anchors.fill: parent
                    // The actions: 4 between them, 8 after the last.
                    anchors.rightMargin: 8
                    spacing: 4

                    ToolButton {
                        objectName: "backButton"
                        text: "\u2190"
                        font.pixelSize: 20
                        focusPolicy: Qt.NoFocus
                        onClicked: page.requestBack()
                    }
                    TextField {
                        id: titleField
                        objectName: "titleField"
                        Layout.fillWidth: true
                        text: page.title
                        enabled: page.titleEditable
                        maximumLength: 40
                        placeholderText: L10n.unnamed
                        font.pixelSize: AppTheme.applyTextScale(22)
                        background: null
                        selectByMouse: true
                    }
                    ToolButton {
                        objectName: "saveButton"
                        visible: !page.readOnly
                        enabled: page.canSave
                        text: "\u2713"
                        font.pixelSize: 20
                        focusPolicy: Qt.NoFocus
                        ToolTip.visible: hovered
                        ToolTip.text: L10n.save
                        Accessible.name: L10n.save
                        onClicked: page.save()
                    }
                    CommonPopupBox {
                        id: menuBox
                        objectName: "menuBox"
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                        targetBuilder: Component {
                            ToolButton {
                                objectName: "menuButton"
                                property Item popupBox
                                text: "\u22ee"
                                font.pixelSize: 20
                                focusPolicy: Qt.NoFocus
                                onClicked: popupBox.open(Qt.point(0, Routes.isMobileView ? 0 : 20))
                            }
                        }
                        popup: Component {
                            CommonPopupMenu {
                                minWidth: 200
                                items: page.menuItems
                            }
                        }
                    }
                }
            }

            ColumnLayout {
                spacing: 0

                CodeFindPanel {
                    id: findPanel
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    controller: findController
                    compact: Routes.isMobileView
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    color: "#fafafa"
                    clip: true

                    CodeGutter {
                        id: gutter
                        objectName: "codeGutter"
                        anchors.left: parent.left
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        width: implicitWidth
                        controller: controller
                        contentY: flick.contentY
                        textTop: area.topPadding
                        font: area.font
                        currentLine: area.activeFocus ? controller.lineOf(area.cursorPosition) : -1
                    }

                    Flickable {
                        id: flick
                        objectName: "editorFlickable"
                        anchors.left: gutter.right
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: CommonScrollBar {}
                        ScrollBar.horizontal: CommonScrollBar {}

                        TextArea.flickable: TextArea {
                            id: area
                            objectName: "codeEditor"
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.NoWrap
                            readOnly: page.readOnly
                            // A preview never takes the keyboard.
                            activeFocusOnPress: !page.readOnly
                            activeFocusOnTab: !page.readOnly
                            selectByMouse: true
                            persistentSelection: true
                            leftPadding: 4
                            rightPadding: 16
                            topPadding: 8
                            bottomPadding: 8
                            background: null
                            color: "#383a42"
                            selectionColor: "#e5e5e6"
                            selectedTextColor: "#383a42"
                            font.family: EditorSupport.fontFamily
                            font.pixelSize: AppTheme.applyTextScale(16)
                            onCursorPositionChanged: controller.reveal(cursorPosition)
                            Keys.onEscapePressed: function (event) {
                                if (findController.active) findController.close()
                                else page.requestBack()
                            }

                            function showSelectionMenu(at) {
                                const hasSelection = selectionStart !== selectionEnd
                                const first = positionToRectangle(selectionStart)
                                const last = positionToRectangle(selectionEnd)
                                selectionMenu.show(area, area, {
                                    primary: hasSelection || at === undefined ? Qt.point(first.x, first.y) : at,
                                    secondary: hasSelection ? Qt.point(last.x, last.y + last.height) : undefined
                                })
                            }
                            TapHandler {
                                acceptedButtons: Qt.RightButton
                                onTapped: function (point) { area.showSelectionMenu(point.position) }
                            }
                            TapHandler {
                                acceptedDevices: PointerDevice.TouchScreen
                                onLongPressed: area.showSelectionMenu(point.position)
                            }
                        }
                    }
                }
            }
        }
    }
}
