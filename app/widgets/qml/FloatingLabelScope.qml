// Carries `isExtended` to the floating button inside it: the page frame
// folds the button's label while its content is scrolled down.
import QtQuick

Item {
    readonly property bool isFloatingLabelScope: true
    property bool isExtended: true
}
