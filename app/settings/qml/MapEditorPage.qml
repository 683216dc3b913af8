// The editor of a map of texts, given and returned as [[key, value], ...]
// in order; each row shows the key over its value.
import QtQuick

EditorPageBody {
    objectName: "mapEditorPage"
    isMap: true
}
