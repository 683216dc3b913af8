import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// A rule of a rule list: a selectable card titled with the rule's text in
// the mono font. Pressing the card is open(rule), its check box toggle().
SelectableItemCard {
    id: row

    // A rule text, or a record with a `value` (or `text`) that is.
    property var rule
    readonly property string ruleText: rule === undefined || rule === null ? ""
        : (typeof rule === "string" ? rule : String(rule.value !== undefined ? rule.value : (rule.text || "")))
    signal toggle()
    signal open(var rule)

    title: Component {
        Label {
            text: row.ruleText
            textFormat: Text.PlainText
            font: SharedViews.withMonoFont(AppTheme.bodyMedium)
            elide: Text.ElideRight
        }
    }
    onTap: row.open(row.rule)
    onSelectToggle: row.toggle()
}
