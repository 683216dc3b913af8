import QtQml

// A ListItem that opens `page`: growing out of the row in mobile view, else
// as a page through openSidePage. closed(result) gets the page's result.
QtObject {
    readonly property string kind: "openPage"
    property var page
    property var width
    property bool blurBackground: true
    signal closed(var result)
}
