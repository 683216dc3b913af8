// The desktop's side sheet: slides in from the right edge in 300 ms and
// out in 200 ms (the standard decelerate curve) over a black barrier at
// 54 % that follows the "ease" curve and closes the sheet when tapped. The
// body is as wide as its constraint allows (360 unless given) and as high
// as the window, on the surface colour without elevation. The popup spans
// the window: the barrier's tap and accessibility area is the part the
// sheet's last reported size leaves free (`clipDetails`).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.Widgets

RoutePopup {
    id: popup
    objectName: "sideSheetRoute"

    readonly property real sheetWidth: Math.min(route && route.maxWidth !== undefined ? route.maxWidth : parent.width,
                                                parent.width)
    readonly property real slide: RoutePlanner.decelerate(progress)
    // The barrier's node and tap area leave these insets out; made from
    // the size the body last reported.
    property var clipDetails: ({ left: 0, top: 0, right: 0, bottom: 0 })
    // From the toolkit's own translations.
    property string barrierLabel: qsTranslate("QPlatformTheme", "Close")
    property string barrierOnTapHint: qsTranslate("QPlatformTheme", "Close")
    readonly property alias sheet: sheet
    readonly property LifeCycle lifeCycle: LifeCycle { view: "ModalSideSheet" }
    barrierColor: Qt.rgba(0, 0, 0, 138 / 255)
    barrierAmount: RoutePlanner.ease(progress)
    closePolicy: Popup.CloseOnEscape

    x: 0
    y: 0
    width: parent.width
    height: parent.height
    background: null

    MouseArea {
        objectName: "sheetBarrier"
        anchors.fill: parent
        anchors.leftMargin: popup.clipDetails.left
        anchors.topMargin: popup.clipDetails.top
        anchors.rightMargin: popup.clipDetails.right
        anchors.bottomMargin: popup.clipDetails.bottom
        onClicked: popup.close()
        Accessible.role: Accessible.Button
        Accessible.name: popup.barrierLabel
        Accessible.description: popup.barrierOnTapHint
        Accessible.onPressAction: popup.close()
    }

    AlignedSizeReportingBox {
        id: box
        objectName: "sheetBox"
        anchors.fill: parent
        clip: true
        factor: popup.slide
        onSizeChanged: popup.clipDetails = clipDetails

        Rectangle {
            id: sheet
            objectName: "sideSheet"
            implicitWidth: popup.sheetWidth
            implicitHeight: box.height
            color: popup.Material.backgroundColor
            Behavior on color { ColorAnimation { duration: 200 } }
            Accessible.role: Accessible.Dialog
            Accessible.name: popup.route && popup.route.content && popup.route.content.title !== undefined
                             ? popup.route.content.title : ""
            // Taps on the sheet stay on it.
            MouseArea { anchors.fill: parent }
            Item { id: slot; objectName: "sheetSlot"; anchors.fill: parent }
        }
    }

    enter: Transition {
        NumberAnimation { target: popup; property: "progress"; from: 0; to: 1; duration: RoutePlanner.sideSheetIn }
    }
    exit: Transition {
        NumberAnimation { target: popup; property: "progress"; from: 1; to: 0; duration: RoutePlanner.sideSheetOut }
    }

    // The navigator builds the content into the popup's body; it lives in
    // the sheet.
    Connections {
        target: popup.body
        function onChildrenChanged() { popup.adopt() }
    }
    function adopt() {
        const kids = body.children
        for (let i = kids.length - 1; i >= 0; --i) {
            const kid = kids[i]
            if (kid.objectName === "sheetBarrier" || kid === box)
                continue
            kid.parent = slot
            kid.anchors.fill = slot
        }
    }
}
