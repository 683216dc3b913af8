// The bottom sheet that adds or changes an exit proxy: the type, name,
// server, port (digits only), user name and password (hidden at first).
// Save closes the sheet with the entry once the server and port are right.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Landing

Item {
    id: editor
    objectName: "landingEditor"
    property LandingPageState pageState
    // The entry's fields (editorFields); an empty id is a new entry.
    property var fields: ({})
    property string type: fields.type === "http" ? "http" : "socks5"
    property bool passwordHidden: true
    readonly property bool isNew: !fields.id
    readonly property alias nameField: name
    readonly property alias serverField: server
    readonly property alias portField: port
    readonly property alias usernameField: username
    readonly property alias passwordField: password

    implicitHeight: column.implicitHeight + 40

    function save() {
        if (!pageState)
            return null
        const entry = pageState.checkEditor({
            id: fields.id || "", name: name.text, type: editor.type, server: server.text,
            port: port.text, username: username.text, password: password.text })
        if (!entry.id)
            return null
        const route = Routes.routeOf(editor)
        if (route)
            route.navigator.remove(route, entry)
        return entry
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12
        Rectangle { Layout.alignment: Qt.AlignHCenter; implicitWidth: 36; implicitHeight: 4; radius: 2; color: WidgetPalette.outlineVariant }
        Label {
            objectName: "editorTitle"
            text: editor.isNew ? L10n.message("landingAdd") : L10n.message("landingEdit")
            font.bold: true
            font.pixelSize: 18
            color: WidgetPalette.onSurface
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Repeater {
                model: [{ type: "socks5", label: "SOCKS5" }, { type: "http", label: "HTTP" }]
                delegate: AbstractButton {
                    id: option
                    required property var modelData
                    readonly property bool chosen: editor.type === modelData.type
                    objectName: "typeOption_" + modelData.type
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: 40
                    onClicked: editor.type = modelData.type
                    background: Rectangle {
                        radius: 10
                        color: option.chosen ? Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.15) : "transparent"
                        border.width: option.chosen ? 2 : 1
                        border.color: option.chosen ? WidgetPalette.primary : WidgetPalette.outlineVariant
                        Behavior on color { ColorAnimation { duration: 150 } }
                    }
                    contentItem: Label {
                        text: option.modelData.label
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.bold: option.chosen
                        color: option.chosen ? WidgetPalette.primary : WidgetPalette.onSurface
                    }
                }
            }
        }
        TextField {
            id: name
            objectName: "editorName"
            Layout.fillWidth: true
            placeholderText: L10n.message("name")
            text: editor.fields.name || ""
        }
        TextField {
            id: server
            objectName: "editorServer"
            Layout.fillWidth: true
            placeholderText: L10n.message("landingServer") + " (" + L10n.message("landingServerHint") + ")"
            text: editor.fields.server || ""
        }
        TextField {
            id: port
            objectName: "editorPort"
            Layout.fillWidth: true
            placeholderText: L10n.message("port")
            text: editor.fields.port || ""
            inputMethodHints: Qt.ImhDigitsOnly
            // Digits only, typed or pasted.
            validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
        }
        TextField {
            id: username
            objectName: "editorUsername"
            Layout.fillWidth: true
            placeholderText: L10n.message("usernameLabel")
            text: editor.fields.username || ""
        }
        TextField {
            id: password
            objectName: "editorPassword"
            Layout.fillWidth: true
            placeholderText: L10n.message("password")
            text: editor.fields.password || ""
            echoMode: editor.passwordHidden ? TextInput.Password : TextInput.Normal
            passwordCharacter: "\u2022"
            rightPadding: eye.width + 8
            ToolButton {
                id: eye
                objectName: "editorEye"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: editor.passwordHidden ? "\uD83D\uDC41" : "\u2298"
                onClicked: editor.passwordHidden = !editor.passwordHidden
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Button {
                objectName: "editorCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: L10n.message("cancel")
                onClicked: {
                    const route = Routes.routeOf(editor)
                    if (route)
                        route.navigator.remove(route, undefined)
                }
            }
            Button {
                objectName: "editorSave"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                highlighted: true
                text: L10n.message("save")
                onClicked: editor.save()
            }
        }
    }
}
