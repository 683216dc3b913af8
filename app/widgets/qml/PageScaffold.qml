// The frame of the editor-style pages: a 56-high app bar (title, a search
// button when the page searches, its actions; in search mode a back arrow,
// the search field and a close button) with a thin loading bar under it,
// the keyword chips, the body, and a floating button whose label folds
// while the body is scrolled down. Search mode and keywords live in a
// ScaffoldModel, so the rules are the C++ ones.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: scaffold
    objectName: "pageScaffold"

    // A complete app bar of the page's own, or null for the built one.
    property Item appBar
    default property alias body: bodySlot.data
    property string title
    property bool isLoading: false
    property list<Item> actions
    property Item floatingActionButton
    // { onSearch: function (text) } or null (no search button).
    property var searchState: null
    // function (keywords) handed the chips' words after each change.
    property var keywordsSink
    // The body's scrolling view, whose direction folds the button's label.
    property Flickable flickable

    readonly property alias model: model
    readonly property bool searching: model.searching
    readonly property alias keywords: model.keywords
    property bool fabVisible: true

    // { actions, searchState: { autoAddSearch, query } or null, editState }
    readonly property var appBarState: model.appBarState

    function clearSearch() { model.clearSearch() }
    // change(searchState) -> the new search state, null, or undefined to keep it.
    function updateAppBarSearchState(change) { model.updateAppBarSearchState(change) }
    function addKeyword(word) { return model.addKeyword(word) }
    // A back gesture: true when the page may be left.
    function handleBack() { return model.allowBack() }

    // Created with search closed, the label unfolded and no keywords;
    // released: the model (search-open and keyword notifiers), the label's
    // scope, the search field.
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "PageScaffold"
        owned: [model, fabScope, field]
    }

    ScaffoldModel {
        id: model
        objectName: "scaffoldModel"
        hasSearch: !!scaffold.searchState
        onSearch: function (text) {
            if (scaffold.searchState && scaffold.searchState.onSearch)
                scaffold.searchState.onSearch(text)
        }
        onKeywordsChanged: Qt.callLater(scaffold.handKeywords)
    }
    function handKeywords() {
        if (typeof keywordsSink === "function")
            keywordsSink(model.keywords)
    }

    Connections {
        target: scaffold.flickable
        property real lastY: 0
        function onContentYChanged() {
            const f = scaffold.flickable
            if (f.moving || f.flicking || f.dragging) {
                if (f.contentY > lastY) scaffold.fabVisible = false
                else if (f.contentY < lastY) scaffold.fabVisible = true
            }
            lastY = f.contentY
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: barArea
            Layout.fillWidth: true
            Layout.preferredHeight: 56

            Item {
                anchors.fill: parent
                data: scaffold.appBar ? [scaffold.appBar] : []
            }

            ToolBar {
                id: builtBar
                objectName: "builtAppBar"
                visible: !scaffold.appBar
                anchors.fill: parent
                Material.background: scaffold.searching
                                     ? (scaffold.Material.theme === Material.Dark ? "#212121" : "white")
                                     : "transparent"
                // A Material tool bar writes in white for its primary
                // colour: on the page's own surface that is white on white.
                Material.foreground: WidgetPalette.onSurface
                Material.elevation: 0

                RowLayout {
                    anchors.fill: parent
                    anchors.rightMargin: 8
                    spacing: 4

                    ToolButton {
                        objectName: "searchBackButton"
                        visible: scaffold.searching
                        text: "\u2190"
                        onClicked: scaffold.clearSearch()
                    }
                    Label {
                        objectName: "pageTitle"
                        visible: !scaffold.searching
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        text: scaffold.title
                        font.pixelSize: 22
                        elide: Text.ElideRight
                    }
                    TextField {
                        id: field
                        objectName: "searchField"
                        visible: scaffold.searching
                        Layout.fillWidth: true
                        text: model.query
                        font.pixelSize: 22
                        placeholderText: L10n.search
                        background: null
                        onVisibleChanged: if (visible) forceActiveFocus()
                        onTextEdited: model.edit(text)
                    }
                    ToolButton {
                        objectName: "searchButton"
                        visible: !scaffold.searching && model.hasSearch
                        text: "\u2315"
                        onClicked: model.pressSearch()
                    }
                    Row {
                        visible: !scaffold.searching
                        spacing: 4
                        children: scaffold.actions
                    }
                    ToolButton {
                        objectName: "searchCloseButton"
                        visible: scaffold.searching
                        text: "\u2715"
                        onClicked: model.pressClose()
                    }
                }
            }

            ProgressBar {
                objectName: "loadingBar"
                visible: scaffold.isLoading
                indeterminate: true
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 2
            }
        }

        Flow {
            objectName: "keywordRow"
            visible: model.keywords.length > 0
            Layout.fillWidth: true
            Layout.margins: visible ? 16 : 0
            spacing: 8
            Repeater {
                model: model.keywords
                delegate: Button {
                    required property string modelData
                    objectName: "keywordChip"
                    flat: true
                    text: modelData + "  \u2715"
                    onClicked: model.removeKeyword(modelData)
                }
            }
        }

        Item {
            id: bodySlot
            Layout.fillWidth: true
            Layout.fillHeight: true
            onChildrenChanged: {
                for (let i = 0; i < children.length; ++i)
                    children[i].anchors.fill = bodySlot
            }
        }
    }

    FloatingLabelScope {
        id: fabScope
        objectName: "floatingLabel"
        isExtended: scaffold.fabVisible
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: childrenRect.width
        height: childrenRect.height
        data: scaffold.floatingActionButton ? [scaffold.floatingActionButton] : []
    }
}
