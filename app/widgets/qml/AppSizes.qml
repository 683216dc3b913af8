pragma Singleton
import QtQuick

// The app's fixed sizes in one place: paddings, radii and widths that pages
// share (scaled where the text scale asks for it by the theme helpers).
QtObject {
    readonly property int pagePadding: 16
    readonly property int cardRadius: 12
    readonly property int sideSheetMaxWidth: 360
}
