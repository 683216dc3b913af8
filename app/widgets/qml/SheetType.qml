pragma Singleton
import QtQuick

// How a sheet's content is being shown; builders get one of these.
QtObject {
    readonly property string page: "page"
    readonly property string bottomSheet: "bottomSheet"
    readonly property string sideSheet: "sideSheet"
}
