// The root of the app's interface, from the back: the app gradient, the
// root navigator below the title bar's 40-high strip (its first page is
// the content slot the home shell fills, or the login page while no
// panel token is stored), the title bar, the pre-release banner and the
// message overlay over everything. Pages, sheets and dialogs open on the
// navigator through Routes (Routes.navigatorKey is this navigator).
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.Shell

Rectangle {
    id: root
    default property alias content: slot.data
    readonly property alias navigator: navigator
    property RootState rootState: null
    property WindowTitleBarState titleBarState: null
    property MessageOverlayModel messages: null
    readonly property bool signedIn: rootState === null || rootState.signedIn
    readonly property real titleBarHeight: 40
    color: Material.background

    // The platform's scale, limited, times the app's own setting.
    Binding {
        target: AppTheme
        property: "textScale"
        value: root.rootState ? root.rootState.textScale : 1
        when: root.rootState !== null
    }

    // The app gradient from the top-left to the bottom-right corner.
    readonly property bool dark: AppTheme.dark
    function wash(alphaDark, alphaLight) {
        const p = AppTheme.primary
        const base = dark ? Qt.rgba(11 / 255, 17 / 255, 29 / 255, 1) : Qt.rgba(1, 1, 1, 1)
        return Qt.tint(base, Qt.rgba(p.r, p.g, p.b, dark ? alphaDark : alphaLight))
    }
    Item {
        anchors.fill: parent
        clip: true
        Rectangle {
            objectName: "appGradient"
            anchors.fill: parent
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0.0; color: root.wash(0.25, 0.45) }
                GradientStop { position: 0.5; color: root.wash(0.12, 0.08) }
                GradientStop { position: 1.0; color: root.wash(0.25, 0.35) }
            }
            // The diagonal: a vertical gradient turned about the centre.
            rotation: -45
            scale: Math.SQRT2
        }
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
            LoginPlaceholderPage {
                visible: !root.signedIn
                anchors.fill: parent
                anchors.topMargin: root.titleBarHeight
            }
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
        }
    }

    PreReleaseBanner {
        anchors.fill: parent
    }

    MessageOverlay {
        anchors.fill: parent
        messages: root.messages
        topOffset: 0
    }

    // Pointer moving over the window: paused rendering resumes. Takes no
    // input from the content.
    HoverHandler {
        onPointChanged: if (root.rootState) root.rootState.pointerHovered()
    }

    Component.onCompleted: Routes.navigatorKey = navigator
    Component.onDestruction: if (Routes.navigatorKey === navigator) Routes.navigatorKey = null
}
