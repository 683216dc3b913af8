// The frame of every dashboard card: a plain card with a header row (a
// glyph and the localised title, an optional text at the right) over the
// card's content, padded 16 scaled down.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets
import Tarvix.L10n

CommonCard {
    id: frame
    property string glyph
    property string titleKey
    // The title as it stands (a fixed text); else titleKey's message.
    property string titleText
    property string trailing
    default property alias body: bodySlot.data
    readonly property real padding: AppTheme.applyTextScaleDown(16)
    type: "plain"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: frame.padding
        spacing: 8

        RowLayout {
            visible: frame.titleKey.length > 0 || frame.titleText.length > 0
            Layout.fillWidth: true
            spacing: 8
            Label {
                text: frame.glyph
                font.pixelSize: 18
                color: AppTheme.primary
            }
            Label {
                objectName: "cardTitle"
                Layout.fillWidth: true
                text: frame.titleText.length > 0 ? frame.titleText : L10n.message(frame.titleKey)
                font: AppTheme.titleMedium
                elide: Text.ElideRight
                maximumLineCount: 1
                opacity: 0.8
            }
            Label {
                objectName: "cardTrailing"
                visible: frame.trailing.length > 0
                text: frame.trailing
                font: AppTheme.bodySmall
            }
        }
        Item {
            id: bodySlot
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
