// The editor of a list of texts; its route completes with the edited list.
import QtQuick

EditorPageBody {
    objectName: "listEditorPage"
    isMap: false
}
