// The find bar above the code editor: the query with its case and
// expression toggles, the counter ("none" or 3/17) and previous, next and
// close. It shows the editor's find controller (FindController) and
// forwards input to it; with no search open it takes no space.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: panel
    objectName: "codeFindPanel"

    property FindController controller: null
    property bool compact: false
    readonly property int preferredHeight: FindPanelRules.preferredHeight(compact)
    readonly property bool hasState: controller !== null && controller.active
    readonly property bool hasResult: hasState && controller.hasResult
    readonly property alias queryField: field

    // Filled tonal: the scheme's secondary container (the baseline tone
    // when the scheme has none).
    readonly property color tonalColor: AppTheme.secondaryContainer.valid ? AppTheme.secondaryContainer
                                      : (WidgetPalette.dark ? "#3e4759" : "#dae2f9")

    implicitWidth: hasState ? parent ? parent.width : 0 : 0
    implicitHeight: hasState ? preferredHeight : 0
    visible: hasState
    clip: true

    // A search that opens puts the cursor in the query.
    Connections {
        target: panel.controller
        function onActiveChanged() {
            if (panel.controller.active)
                field.forceActiveFocus()
        }
    }

    // A text button, filled tonal while `tonalOn`, standard (flat) while not.
    component TonalButton: AbstractButton {
        id: tonal
        property bool tonalOn: true
        property real radius: 4
        padding: 0
        focusPolicy: Qt.NoFocus
        font: AppTheme.bodyMedium
        background: Rectangle {
            radius: tonal.radius
            color: tonal.tonalOn ? panel.tonalColor
                 : tonal.down || tonal.hovered ? AppTheme.opacity6(WidgetPalette.onSurface) : "transparent"
        }
        contentItem: Text {
            text: tonal.text
            font: tonal.font
            color: tonal.tonalOn ? WidgetPalette.onSecondaryContainer : WidgetPalette.primary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }

    component ArrowButton: ToolButton {
        implicitWidth: 32
        implicitHeight: 32
        padding: 0
        font: Qt.font({ pixelSize: 16 })
        focusPolicy: Qt.NoFocus
    }

    Rectangle {
        id: strip
        objectName: "findStrip"
        width: parent.width
        height: panel.preferredHeight - FindPanelRules.bottomMargin
        color: WidgetPalette.surface

        Item {
            id: content
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 12
            anchors.bottomMargin: 12

            // The query field and its toggles, right-aligned, 8 apart.
            RowLayout {
                id: queryRow
                objectName: "findQueryRow"
                spacing: 8
                width: panel.compact ? content.width
                                     : Math.min(FindPanelRules.queryRowMaxWidth,
                                                content.width - 12 - result.implicitWidth - buttons.implicitWidth)
                x: 0
                y: panel.compact ? content.height - height : (content.height - height) / 2

                TextField {
                    id: field
                    objectName: "findQueryField"
                    Layout.fillWidth: true
                    Layout.preferredHeight: FindPanelRules.queryFieldHeight(AppTheme.bodyMediumHeight)
                    font: AppTheme.bodyMedium
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 0
                    bottomPadding: 0
                    verticalAlignment: TextInput.AlignVCenter
                    text: panel.controller ? panel.controller.query : ""
                    onTextEdited: if (panel.controller) panel.controller.query = text
                    // Enter goes to the next match; the focus stays here.
                    onAccepted: {
                        if (panel.hasResult)
                            panel.controller.next()
                        forceActiveFocus()
                    }
                    background: Rectangle {
                        radius: 4
                        color: "transparent"
                        border.width: 1
                        border.color: field.activeFocus ? WidgetPalette.primary : WidgetPalette.outlineVariant
                    }
                }
                TonalButton {
                    objectName: "findCaseToggle"
                    text: "Aa"
                    tonalOn: panel.hasState && panel.controller.caseSensitive
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    onClicked: panel.controller.toggleCaseSensitive()
                }
                TonalButton {
                    objectName: "findRegexToggle"
                    text: ".*"
                    tonalOn: panel.hasState && panel.controller.regex
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    onClicked: panel.controller.toggleRegex()
                }
                Item { Layout.preferredWidth: 4; Layout.preferredHeight: 1 }
            }

            // The counter, then previous, next and close at the right.
            Label {
                id: result
                objectName: "findResultText"
                x: panel.compact ? 0 : queryRow.width + 12
                y: panel.compact ? (buttons.height - height) / 2 : (content.height - height) / 2
                text: panel.hasResult ? panel.controller.counterText : L10n.none
                font: AppTheme.bodyMedium
                color: WidgetPalette.onSurface
            }
            Row {
                id: buttons
                objectName: "findButtons"
                x: content.width - width
                y: panel.compact ? 0 : (content.height - height) / 2
                ArrowButton {
                    objectName: "findPrevious"
                    text: "\u2191"
                    enabled: panel.hasResult
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: panel.controller.previous()
                }
                ArrowButton {
                    objectName: "findNext"
                    text: "\u2193"
                    enabled: panel.hasResult
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: panel.controller.next()
                }
                Item { width: 2; height: 1 }
                TonalButton {
                    objectName: "findClose"
                    text: "\u2715"
                    font: Qt.font({ pixelSize: 16 })
                    implicitWidth: 32
                    implicitHeight: 32
                    radius: 16
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: panel.controller.close()
                }
            }
        }
    }
}
