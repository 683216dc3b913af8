// The body both editors share: the frame with its actions (delete and
// select all in selection mode; reset when changed, and add otherwise),
// "No data" or the rows, and the back rule (a selection is cleared first,
// then the page closes with the edited collection).
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page

    property string title
    property var items: []
    property bool isMap: false
    readonly property alias model: editor
    readonly property alias list: list

    EditorModel {
        id: editor
        isMap: page.isMap
        Component.onCompleted: load(page.items)
    }

    function back() {
        if (editor.back())
            Routes.popIfCurrent(page, false, editor.result())
    }

    CommonScaffold {
        anchors.fill: parent
        title: page.title
        onBack: function () { page.back() }
        actions: [
            ToolButton {
                objectName: "editorDelete"
                visible: editor.selectionMode
                text: "\u{1F5D1}"
                onClicked: editor.deleteSelected()
            },
            ToolButton {
                objectName: "editorReset"
                visible: !editor.selectionMode && editor.changed
                text: "\u21BB"
                onClicked: editor.reset()
            },
            Button {
                objectName: editor.selectionMode ? "editorSelectAll" : "editorAdd"
                highlighted: editor.selectionMode
                text: editor.selectionMode ? L10n.selectAll : L10n.add
                onClicked: editor.selectionMode ? editor.selectAll() : editor.edit(-1)
            },
            Item { width: 8; height: 1 }
        ]

        Item {
            anchors.fill: parent

            NullStatus {
                objectName: "editorEmpty"
                visible: editor.count === 0
                label: L10n.noData
            }

            ListView {
                id: list
                objectName: "editorList"
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                topMargin: 16
                bottomMargin: 80
                visible: editor.count > 0
                clip: true
                model: editor
                delegate: GroupedListRow {
                    id: row
                    required property int index
                    required property string key
                    required property string value
                    required property bool selected
                    required property bool isFirst
                    required property bool isLast
                    width: ListView.view.width
                    isSelected: selected
                    inSelectMode: editor.selectionMode
                    title: Component { Text { text: row.key; font: AppTheme.bodyMedium; color: WidgetPalette.onSurface } }
                    subtitle: page.isMap ? valueText : null
                    onSelectToggle: editor.toggleSelection(row.key)
                    onEdit: editor.edit(row.index)
                    Component { id: valueText; Text { text: row.value; font: AppTheme.bodySmall; color: WidgetPalette.onSurfaceVariant } }

                    // A long press and drag moves the row; it lands where it is let go.
                    DragHandler {
                        id: drag
                        target: null
                        yAxis.enabled: true
                        xAxis.enabled: false
                        onActiveChanged: {
                            if (active) return
                            const to = list.indexAt(10, row.y + row.height / 2 + translation.y)
                            const target = to < 0 ? (translation.y > 0 ? editor.count : 0)
                                                  : (to > row.index ? to + 1 : to)
                            editor.move(row.index, target)
                        }
                    }
                }
            }
        }
    }
}
