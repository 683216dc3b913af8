// What the two compact scopes share: every button of the subtree that
// `matches` gets `style`'s paddings (and icon size when set) and loses the
// Material insets, so its tap target shrink-wraps. Buttons added later
// (repeaters, loaders) are styled as they arrive.
import QtQuick
import QtQuick.Controls

Item {
    id: scope
    default property alias child: holder.data
    property var style: ({ horizontalPadding: 0, verticalPadding: 0, iconSize: 0, density: 0 })
    // function (button) -> bool
    property var matches: function (button) { return false }
    // Buttons styled so far (for tests).
    property int styled: 0
    // Items visited (styled or watched), each once.
    property var seen: []
    property var watches: []
    Component.onDestruction: {
        for (const [item, watch] of watches)
            if (item) item.childrenChanged.disconnect(watch)
        watches = []
    }

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        onChildrenChanged: scope.visit(holder)
    }

    function isButton(item) { return item.flat !== undefined && item.display !== undefined && item.icon !== undefined }

    function apply(button) {
        button.leftPadding = style.horizontalPadding
        button.rightPadding = style.horizontalPadding
        button.topPadding = style.verticalPadding
        button.bottomPadding = style.verticalPadding
        button.topInset = 0
        button.bottomInset = 0
        button.leftInset = 0
        button.rightInset = 0
        if (style.iconSize > 0) {
            button.icon.width = style.iconSize
            button.icon.height = style.iconSize
        }
        ++styled
    }

    // Depth and count bounded: a scope wraps a toolbar or a row, not a page.
    function visit(item) {
        const pending = [[item, 0]]
        for (let steps = 0; pending.length > 0 && steps < 2000; ++steps) {
            const [next, depth] = pending.shift()
            if (next !== holder && seen.indexOf(next) < 0) {
                seen.push(next)
                if (isButton(next) && matches(next))
                    apply(next)
                else if (next.childrenChanged) {
                    const watch = function () { if (scope) scope.visit(next) }
                    next.childrenChanged.connect(watch)
                    watches.push([next, watch])
                }
            }
            if (depth < 16)
                for (let i = 0; i < next.children.length; ++i)
                    pending.push([next.children[i], depth + 1])
        }
    }
}
