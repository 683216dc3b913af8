// The root of the app's interface, from the back: the app gradient, the
// panel's login page
// while no panel token is stored, the root navigator below the title bar's
// 40-high strip (its first page is the content slot the home shell fills;
// the login page's toasts and dialogs open on it, over the page), the
// title bar, the pre-release banner and the message overlay
// over everything. Pages, sheets and dialogs open on the navigator through
// Routes (Routes.navigatorKey is this navigator).
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.Shell
import Tarvix.Panel

Rectangle {
    id: root
    default property alias content: slot.data
    readonly property alias navigator: navigator
    property RootState rootState: null
    property WindowTitleBarState titleBarState: null
    property MessageOverlayModel messages: null
    readonly property bool signedIn: rootState === null || rootState.signedIn
    readonly property real titleBarHeight: 40
    // The theme's mode and colour for the whole window.
    readonly property string themeMode: rootState ? rootState.themeMode : "system"
    readonly property color primaryColor: rootState ? rootState.primaryColor : Qt.rgba(41 / 255, 121 / 255, 1, 1)
    color: Material.background

    // The window's background: the app gradient from the theme's colour.
    AppGradient {
        objectName: "appGradient"
        anchors.fill: parent
        seed: root.rootState ? root.rootState.primaryColor : Qt.rgba(41 / 255, 121 / 255, 1, 1)
        dark: Material.theme === Material.Dark
    }

    // The app's text scale: its own setting or the limited platform's.
    Binding {
        target: AppTheme
        property: "textScale"
        value: root.rootState ? root.rootState.textScale : 1
        when: root.rootState !== null
    }

    // Re-created on a locale change, as the layers are.
    Component {
        id: loginComponent
        LoginPage {}
    }
    Loader {
        id: login
        anchors.fill: parent
        anchors.topMargin: root.titleBarHeight
        active: !root.signedIn
        sourceComponent: loginComponent
    }

    Navigator {
        id: navigator
        objectName: "rootNavigator"
        anchors.fill: parent
        anchors.topMargin: root.titleBarHeight
        initialItem: Item {
            Item {
                id: slot
                objectName: "contentSlot"
                anchors.fill: parent
                // The home shell stays mounted; it is hidden while signed
                // out (the navigator owns its first page's visibility).
                visible: root.signedIn
            }
        }
    }

    // Re-created on every locale change.
    Loader {
        id: layers
        anchors.fill: parent
        sourceComponent: Item {
            WindowTitleBar {
                anchors.left: parent.left
                anchors.right: parent.right
                state: root.titleBarState
            }
        }
    }
    Connections {
        target: root.rootState
        function onLocaleChanged() {
            layers.active = false
            layers.active = true
            login.sourceComponent = null
            login.sourceComponent = loginComponent
        }
    }

    PreReleaseBanner {
        anchors.fill: parent
    }

    MessageOverlay {
        anchors.fill: parent
        messages: root.messages
        topOffset: root.rootState ? root.rootState.overlayTopOffset : 0
    }

    // Pointer moving over the window: paused rendering resumes. Takes no
    // input from the content.
    HoverHandler {
        onPointChanged: if (root.rootState) root.rootState.pointerHovered()
    }

    Component.onCompleted: Routes.navigatorKey = navigator
    Component.onDestruction: if (Routes.navigatorKey === navigator) Routes.navigatorKey = null
}
