// The proxies page's view settings: style, sort, layout, card size and
// (list style only) the group icon style; each chip writes one field.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Flickable {
    id: settings
    objectName: "proxiesStyleSettings"
    property var controller
    readonly property var current: controller ? controller.style : ({})
    readonly property var sections: [
        { key: "style", field: "type", chips: [["tab", L10n.message("tab")], ["list", L10n.message("list")]] },
        { key: "sort", field: "sortType",
          chips: [["none", L10n.message("defaultText")], ["delay", L10n.message("delay")], ["name", L10n.message("name")]] },
        { key: "layout", field: "layout",
          chips: [["loose", L10n.message("loose")], ["standard", L10n.message("standard")], ["tight", L10n.message("tight")]] },
        { key: "size", field: "cardType",
          chips: [["expand", L10n.message("expand")], ["shrink", L10n.message("shrink")], ["min", L10n.message("min")]] },
        { key: "iconStyle", field: "iconStyle",
          chips: [["none", L10n.message("none")], ["standard", L10n.message("standard")], ["icon", L10n.message("onlyIcon")]] }
    ]

    contentHeight: column.implicitHeight + 32
    clip: true

    ColumnLayout {
        id: column
        width: settings.width
        spacing: 8
        Repeater {
            model: settings.sections
            delegate: ColumnLayout {
                id: section
                required property var modelData
                objectName: "section_" + modelData.key
                // The icon style only matters to the list.
                visible: modelData.field !== "iconStyle" || settings.current.type === "list"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 4
                Label {
                    text: L10n.message(modelData.key)
                    font.bold: true
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: modelData.chips
                        delegate: ChoiceChip {
                            required property var modelData
                            objectName: "chip_" + modelData[0]
                            label: modelData[1]
                            selected: settings.current[section.modelData.field] === modelData[0]
                            onChosen: settings.controller.setStyle(section.modelData.field, modelData[0])
                        }
                    }
                }
            }
        }
    }
}
