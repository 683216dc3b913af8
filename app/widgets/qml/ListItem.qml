import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

// The app's list row. Its delegate decides what a tap does: none is a plain
// row (tap()), or a SwitchItem, RadioItem, OptionsItem, InputItem or
// OpenPageItem.
Item {
    id: row

    property string title
    property string subtitle
    // The subtitle's colour; unset: the muted one.
    property var subtitleColor: undefined
    property Component leading
    property Component trailing
    // { left, top, right, bottom }; missing sides keep 16, 0, 24, 0.
    property var contentPadding: ({})
    // "center", "titleHeight", "top" or "bottom": where leading and trailing
    // sit against a title of several lines.
    property string titleAlignment: "titleHeight"
    property real horizontalTitleGap: 16
    property real minVerticalPadding: 8
    property real minTileHeight: subtitle.length > 0 ? 72 : 56
    property QtObject delegate: null
    readonly property string kind: delegate ? delegate.kind : "plain"
    // The route a tap opened (options, input, open page), for its result.
    property var openedRoute: null

    signal tap()

    function side(name, fallback) {
        const p = contentPadding || {}
        return p[name] !== undefined ? p[name] : fallback
    }

    implicitWidth: layout.implicitWidth + side("left", 16) + side("right", 24)
    implicitHeight: Math.max(minTileHeight, layout.implicitHeight + 2 * minVerticalPadding
                             + side("top", 0) + side("bottom", 0))

    Rectangle {
        anchors.fill: parent
        color: area.pressed ? Qt.rgba(0, 0, 0, 0.1) : area.containsMouse ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
    }

    MouseArea {
        id: area
        objectName: "listItemArea"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.activate()
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: row.side("left", 16)
        anchors.rightMargin: row.side("right", 24)
        anchors.topMargin: row.side("top", 0) + row.minVerticalPadding
        anchors.bottomMargin: row.side("bottom", 0) + row.minVerticalPadding
        spacing: row.horizontalTitleGap
        readonly property int sideAlignment: row.titleAlignment === "top" || row.titleAlignment === "titleHeight"
                                             ? Qt.AlignTop : row.titleAlignment === "bottom" ? Qt.AlignBottom
                                             : Qt.AlignVCenter

        RadioButton {
            id: radio
            objectName: "listItemRadio"
            visible: row.kind === "radio"
            checked: row.kind === "radio" && row.delegate.groupValue === row.delegate.value
            padding: 0
            Layout.alignment: layout.sideAlignment
            // Checked follows the group, not the click.
            onClicked: {
                checked = Qt.binding(function () { return row.kind === "radio" && row.delegate.groupValue === row.delegate.value })
                row.delegate.tap()
            }
        }
        Loader {
            visible: row.leading !== null && row.kind !== "radio"
            active: visible
            sourceComponent: row.leading
            Layout.alignment: layout.sideAlignment
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            Label {
                objectName: "listItemTitle"
                text: row.title
                font: AppTheme.bodyMedium
                color: WidgetPalette.onSurface
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                visible: row.subtitle.length > 0
                text: row.subtitle
                font: AppTheme.bodySmall
                color: row.subtitleColor !== undefined ? row.subtitleColor : WidgetPalette.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Loader {
            visible: row.trailing !== null
            active: visible
            sourceComponent: row.trailing
            Layout.alignment: layout.sideAlignment
        }
        Switch {
            id: toggle
            objectName: "listItemSwitch"
            visible: row.kind === "switch"
            checked: row.kind === "switch" && row.delegate.value
            Layout.alignment: Qt.AlignVCenter
            // The value stays the delegate's; the switch only asks for a change.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(function () { return row.kind === "switch" && row.delegate.value })
                row.delegate.changed(wanted)
            }
        }
    }

    // By name: the options dialog is made of list rows itself.
    function made(name) {
        const type = Qt.createComponent(Qt.resolvedUrl(name + ".qml"))
        if (type.status !== Component.Ready)
            throw new Error(type.errorString())
        return type
    }

    function activate() {
        const d = delegate
        switch (kind) {
        case "switch":
            d.changed(!d.value)
            return
        case "radio":
            d.tap()
            return
        case "options":
            openedRoute = Routes.showCommonDialog(function () {
                return made("OptionsDialog").createObject(null, {
                    title: d.title, options: d.options, value: d.value, textOf: d.textOf })
            }, true)
            openedRoute.then(function (result) { d.changed(result) })
            return
        case "input":
            openedRoute = Routes.showCommonDialog(function () {
                const f = d.field || {}
                return made("TextEditDialog").createObject(null, {
                    title: d.title, value: d.value, labelText: f.labelText || "", hintText: f.hintText || "",
                    suffixText: f.suffixText || "", resetValue: d.resetValue, validator: d.validator,
                    autovalidateMode: "onUserInteraction", inputMethodHints: Qt.ImhUrlCharactersOnly })
            }, true)
            openedRoute.then(function (result) { d.changed(result) })
            return
        case "openPage":
            openPage(d)
            return
        default:
            tap()
        }
    }

    // Mobile view: the page grows out of this row on the nearest navigator.
    // Elsewhere it opens as a page through openSidePage (forced to a page).
    function openPage(d) {
        if (Routes.isMobileView) {
            const from = row.mapToItem(null, 0, 0, row.width, row.height)
            openedRoute = Routes.openPage(function () {
                return made("OpenContainer").createObject(null, { page: d.page, from: from })
            }, row)
        } else {
            openedRoute = Routes.openSidePage(row, function () { return d.page }, {
                width: d.width, blurBackground: d.blurBackground, forcePage: true })
        }
        openedRoute.then(function (result) { d.closed(result) })
    }
}
