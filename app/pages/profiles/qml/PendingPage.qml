// A page whose content a later change of the app brings (a profile's
// overrides): its frame and title, so the flow around it works.
import QtQuick
import Tarvix.Widgets

SheetScaffold {
    id: page
    objectName: "pendingPage"
    type: SheetType.page
}
