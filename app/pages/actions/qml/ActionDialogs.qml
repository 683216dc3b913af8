// The dialogs the page actions open, on the root navigator. A request's
// answer goes to its sink: sink.answer(value) once the dialog has gone
// (undefined when dismissed); a field's check asks sink.check(field, text)
// (0 the text or value field, 1 the key field) for a message, "" for none.
import QtQuick
import Tarvix.L10n
import Tarvix.Widgets

QtObject {
    id: dialogs

    property Component textDialogType: Component { TextEditDialog {} }
    property Component keyValueDialogType: Component { KeyValueEditDialog {} }

    function checker(sink, field) {
        return function (text) {
            const said = sink.check(field, text)
            return said && said.length > 0 ? said : null
        }
    }

    function confirm(message, sink) {
        const route = Routes.showMessageDialog(message, L10n.tip, true)
        route.then(function (yes) { sink.answer(yes === true) })
        return route
    }

    function inform(message) {
        return Routes.showMessageDialog(message, L10n.tip, false)
    }

    // request: { title, value, label, hint }
    function editText(request, sink) {
        const route = Routes.showCommonDialog(function () {
            return textDialogType.createObject(null, {
                title: request.title, value: request.value || "", labelText: request.label || "",
                hintText: request.hint || "", validator: checker(sink, 0) })
        })
        route.then(function (text) { sink.answer(text) })
        return route
    }

    // request: { title, hasKey, keyLabel, key, valueLabel, value }
    function editKeyValue(request, sink) {
        const route = Routes.showCommonDialog(function () {
            return keyValueDialogType.createObject(null, {
                title: request.title,
                keyField: request.hasKey ? { label: request.keyLabel, value: request.key, validator: checker(sink, 1) }
                                         : null,
                valueField: { label: request.valueLabel, value: request.value, validator: checker(sink, 0) } })
        })
        route.then(function (answer) { sink.answer(answer) })
        return route
    }

    // rows: [[name, message]]
    function showFailures(rows) {
        return Routes.showFailuresDialog(rows)
    }
}
