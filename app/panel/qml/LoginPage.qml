// The sign-in area the app root shows while no panel token is held: the
// login screen, and over it registration or password reset, all bound to
// one AuthFlow. Messages go out as panel toasts; the back request never
// leaves the area (AuthFlow.back closes the top page only).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "loginPage"

    // The root may hand in a flow of its own (tests do).
    property AuthFlow flow: ownFlow
    // Where toasts go; none: the panel toast over the root navigator.
    property var toastHandler: null

    AuthFlow { id: ownFlow }

    Connections {
        target: page.flow
        function onToast(message, type) {
            if (page.toastHandler)
                page.toastHandler(message, type)
            else if (Routes.navigatorKey)
                PanelToast.showPanelToast(page, message, type)
        }
    }
    Component.onCompleted: flow.start()
    Keys.onBackPressed: function (event) { event.accepted = true; flow.back() }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Qt.lighter(Material.primary, WidgetPalette.dark ? 0.6 : 1.6) }
            GradientStop { position: 1; color: WidgetPalette.dark ? "#101018" : "#F4F6FB" }
        }
    }

    Loader {
        id: current
        anchors.fill: parent
        sourceComponent: page.flow.page === "register" ? registerForm
                        : page.flow.page === "forgot" ? resetForm : loginForm
        onLoaded: { item.opacity = 0; item.scale = 0.96; appear.restart() }
        ParallelAnimation {
            id: appear
            NumberAnimation { target: current.item; property: "opacity"; to: 1; duration: 180
                              easing.type: Easing.BezierSpline; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] }
            NumberAnimation { target: current.item; property: "scale"; to: 1; duration: 180
                              easing.type: Easing.BezierSpline; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] }
        }
    }

    Component {
        id: loginForm
        Flickable {
            objectName: "loginScreen"
            contentHeight: loginColumn.implicitHeight + 48
            clip: true
            ColumnLayout {
                id: loginColumn
                width: Math.min(parent.width - 48, 400)
                x: (parent.width - width) / 2
                y: 24
                spacing: Math.max(12, Math.min(28, page.height / 30))
                Rectangle {
                    objectName: "logo"
                    Layout.alignment: Qt.AlignHCenter
                    width: 88
                    height: 88
                    radius: 24
                    color: Material.primary
                    Label { anchors.centerIn: parent; text: "T"; color: "white"; font.pixelSize: 44; font.bold: true }
                }
                Label {
                    objectName: "description"
                    visible: page.flow.description !== ""
                    text: page.flow.description
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                AuthInputField {
                    id: loginEmail
                    objectName: "loginEmail"
                    Layout.fillWidth: true
                    hint: L10n.message("panelEmailHint")
                    inputHints: Qt.ImhEmailCharactersOnly
                    onSubmitted: loginPassword.forceActiveFocus()
                }
                AuthInputField {
                    id: loginPassword
                    objectName: "loginPassword"
                    Layout.fillWidth: true
                    hint: L10n.message("panelPasswordHint")
                    password: true
                    onSubmitted: { page.forceActiveFocus(); page.flow.login(loginEmail.text, loginPassword.text) }
                }
                Label {
                    objectName: "forgotLink"
                    Layout.alignment: Qt.AlignRight
                    text: "忘记密码?"
                    font.underline: true
                    TapHandler { onTapped: { page.forceActiveFocus(); page.flow.openReset() } }
                }
                Button {
                    objectName: "loginButton"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    highlighted: true
                    enabled: !page.flow.busy
                    text: page.flow.busy ? "" : L10n.message("panelLoginBtn")
                    BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; running: page.flow.busy; visible: running }
                    onClicked: { page.forceActiveFocus(); page.flow.login(loginEmail.text, loginPassword.text) }
                }
                Button {
                    objectName: "registerButton"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    flat: true
                    text: L10n.message("panelRegisterAccount")
                    onClicked: { page.forceActiveFocus(); page.flow.openRegister() }
                }
            }
            Row {
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 12
                ToolButton {
                    objectName: "supportButton"
                    text: "\u260E"
                    onClicked: page.flow.openSupportChat()
                }
                ToolButton {
                    id: languageButton
                    objectName: "languageButton"
                    text: "\u{1F310}"
                    onClicked: languageMenu.open()
                    Menu {
                        id: languageMenu
                        objectName: "languageMenu"
                        y: languageButton.height
                        // Rows made again on every opening: the check
                        // mark follows the stored language.
                        Instantiator {
                            model: languageMenu.visible ? page.flow.languages() : []
                            delegate: MenuItem {
                                required property var modelData
                                objectName: "language_" + modelData.code
                                text: modelData.flag + "  " + modelData.name + (modelData.current ? "  \u2713" : "")
                                onTriggered: page.flow.chooseLanguage(modelData.code)
                            }
                            onObjectAdded: function (index, object) { languageMenu.insertItem(index, object) }
                            onObjectRemoved: function (index, object) { languageMenu.removeItem(object) }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: registerForm
        Flickable {
            objectName: "registerPage"
            contentHeight: registerColumn.implicitHeight + 48
            clip: true
            ColumnLayout {
                id: registerColumn
                width: Math.min(parent.width - 48, 400)
                x: (parent.width - width) / 2
                y: 24
                spacing: 16
                ToolButton { objectName: "backButton"; text: "\u2190"; onClicked: page.flow.back() }
                Label { text: L10n.message("panelRegisterAccount"); font.pixelSize: 32; font.bold: true }
                Label { text: L10n.message("panelFillInfoToCreate"); opacity: 0.7 }
                AuthInputField { id: regEmail; objectName: "regEmail"; Layout.fillWidth: true
                                 hint: L10n.message("panelEmailHint"); inputHints: Qt.ImhEmailCharactersOnly }
                RowLayout {
                    visible: page.flow.emailVerifyOn
                    Layout.fillWidth: true
                    spacing: 12
                    AuthInputField { id: regCode; objectName: "regCode"; Layout.fillWidth: true
                                     hint: L10n.message("panelEmailCodeHint"); inputHints: Qt.ImhDigitsOnly }
                    Button {
                        objectName: "sendCodeButton"
                        Layout.preferredWidth: 86
                        Layout.preferredHeight: 56
                        enabled: !page.flow.sending && page.flow.countdown === 0
                        text: page.flow.sending ? "" : (page.flow.countdown, page.flow.sendLabel())
                        BusyIndicator { anchors.centerIn: parent; width: 18; height: 18; running: page.flow.sending; visible: running }
                        onClicked: page.flow.sendCode(regEmail.text)
                    }
                }
                AuthInputField { id: regPassword; objectName: "regPassword"; Layout.fillWidth: true
                                 hint: "密码（至少 8 位）"; password: true }
                PasswordStrengthBar { objectName: "regStrength"; Layout.fillWidth: true
                                      score: page.flow.strength(regPassword.text.trim()) }
                AuthInputField { id: regConfirm; objectName: "regConfirm"; Layout.fillWidth: true
                                 hint: L10n.message("panelConfirmPasswordHint"); password: true }
                Label {
                    objectName: "mismatch"
                    visible: regConfirm.text.trim() !== "" && regConfirm.text.trim() !== regPassword.text.trim()
                    text: L10n.message("panelPasswordMismatch")
                    color: Material.color(Material.Red)
                }
                AuthInputField { id: regInvite; objectName: "regInvite"; Layout.fillWidth: true
                                 hint: page.flow.inviteRequired ? L10n.message("panelInviteCode")
                                                                : L10n.message("panelInviteCodeOptional")
                                 onSubmitted: page.forceActiveFocus() }
                Button {
                    objectName: "submitRegister"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    Layout.topMargin: 16
                    highlighted: true
                    enabled: !page.flow.submitting
                    text: page.flow.submitting ? "" : L10n.message("panelRegisterAccount")
                    BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; running: page.flow.submitting; visible: running }
                    onClicked: page.flow.registerAccount(regEmail.text, regCode.text, regPassword.text,
                                                         regConfirm.text, regInvite.text)
                }
                Label {
                    objectName: "loginNow"
                    Layout.alignment: Qt.AlignHCenter
                    text: "已有账号？" + L10n.message("panelLoginNow")
                    TapHandler { onTapped: page.flow.back() }
                }
            }
        }
    }

    Component {
        id: resetForm
        Flickable {
            objectName: "resetPage"
            contentHeight: resetColumn.implicitHeight + 48
            clip: true
            ColumnLayout {
                id: resetColumn
                width: Math.min(parent.width - 48, 400)
                x: (parent.width - width) / 2
                y: 24
                spacing: 16
                ToolButton { objectName: "backButton"; text: "\u2190"; onClicked: page.flow.back() }
                Label { text: L10n.message("panelResetPassword"); font.pixelSize: 32; font.bold: true }
                AuthInputField { id: resetEmail; objectName: "resetEmail"; Layout.fillWidth: true
                                 hint: L10n.message("panelEmailHint"); inputHints: Qt.ImhEmailCharactersOnly }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    AuthInputField { id: resetCode; objectName: "resetCode"; Layout.fillWidth: true
                                     hint: L10n.message("panelEmailCodeHint"); inputHints: Qt.ImhDigitsOnly }
                    Button {
                        objectName: "sendCodeButton"
                        Layout.preferredWidth: 86
                        Layout.preferredHeight: 56
                        enabled: !page.flow.sending && page.flow.countdown === 0
                        text: page.flow.sending ? "" : (page.flow.countdown, page.flow.sendLabel())
                        BusyIndicator { anchors.centerIn: parent; width: 18; height: 18; running: page.flow.sending; visible: running }
                        onClicked: page.flow.sendCode(resetEmail.text)
                    }
                }
                AuthInputField { id: resetPassword; objectName: "resetPassword"; Layout.fillWidth: true
                                 hint: L10n.message("panelPasswordHint"); password: true }
                PasswordStrengthBar { Layout.fillWidth: true; score: page.flow.strength(resetPassword.text) }
                AuthInputField { id: resetConfirm; objectName: "resetConfirm"; Layout.fillWidth: true
                                 hint: L10n.message("panelConfirmPasswordHint"); password: true }
                PasswordStrengthBar { Layout.fillWidth: true; score: page.flow.strength(resetConfirm.text) }
                Button {
                    objectName: "submitReset"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    Layout.topMargin: 16
                    highlighted: true
                    enabled: !page.flow.submitting
                    text: page.flow.submitting ? "" : L10n.message("panelResetPassword")
                    font.pixelSize: 18
                    font.bold: true
                    BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; running: page.flow.submitting; visible: running }
                    onClicked: page.flow.resetPassword(resetEmail.text, resetCode.text, resetPassword.text,
                                                       resetConfirm.text)
                }
            }
        }
    }
}
