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
//             onSave: function (page, title, text) {
//                 // validate, store ...; then close the page with a result:
//                 page.close(text)
//             },
//             onPop: function (page, title, text) {
//                 return true   // or a thenable (Promise) of a bool
//             }
//         })
//     }, context).then(function (result) {
//         // result: what onSave closed the page with; undefined when it
//         // was left without saving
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
// - onSave: function (page, title, text), called by the save button. Without
//   it the page is read-only: no save button, no import, no keyboard focus
//   in the editor (search still works). The page neither validates nor
//   closes on its own: the callback calls page.close(result) when it is done.
// - onPop: function (page, title, text) -> bool or a thenable of bool, asked
//   on back (the back button, Escape); the page closes only on true and only
//   while it is still shown. Without it back closes the page.
//
// What the page offers its callbacks and tests:
// - close(result): closes the page's route with the result (nothing while
//   another route covers it).
// - requestBack(): the back rule above.
// - titleText, editorText: the texts now (lines joined by "\n").
// - readOnly, canSave.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

Item {
    id: page
    objectName: "editorPage"

    property string title
    property string initialText
    property var languages: []
    property bool supportRemoteDownload: false
    property bool titleEditable: false
    property var onSave: null
    property var onPop: null

    readonly property bool readOnly: typeof onSave !== "function"
    readonly property string titleText: titleField.text
    readonly property string editorText: area.text
    readonly property bool canSave: !readOnly && (editorText !== initialText || titleText !== title)

    function close(result) { return Routes.popIfCurrent(page, false, result) }

    function requestBack() { return popScope.requestBack() }

    CommonPopScope {
        id: popScope
        anchors.fill: parent
        onWillPop: function () {
            return typeof page.onPop === "function" ? page.onPop(page, page.titleText, page.editorText) : true
        }

        Column {
            anchors.fill: parent
            TextField {
                id: titleField
                text: page.title
                enabled: page.titleEditable
                maximumLength: 40
            }
            TextArea {
                id: area
                text: page.initialText
                readOnly: page.readOnly
            }
        }
    }
}
