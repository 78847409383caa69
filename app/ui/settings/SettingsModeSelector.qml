// The two-way "Basic" / "Advanced" selector. It shows the stored mode; choosing the other
// segment reports `chosen`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

Rectangle {
    id: selector
    property bool advanced
    signal chosen(bool advanced)

    Layout.fillWidth: true
    implicitHeight: 44
    radius: AppTheme.buttonRadius
    color: "transparent"
    border.width: AppTheme.outlineWidth
    border.color: AppTheme.outline
    Accessible.role: Accessible.Grouping
    Accessible.name: "Polling mode"

    RowLayout {
        anchors.fill: parent
        anchors.margins: 3
        spacing: 3
        Repeater {
            model: ["Basic", "Advanced"]
            // Checkable, so that a screen reader tells which mode is selected.
            AbstractButton {
                id: segment
                required property string modelData
                required property int index
                readonly property bool selected: (index === 1) === selector.advanced

                objectName: "mode" + modelData
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.fillHeight: true
                text: modelData
                enabled: selector.enabled
                focusPolicy: Qt.StrongFocus
                font.pixelSize: AppTheme.labelLarge
                font.bold: selected
                font.capitalization: Font.MixedCase
                checkable: true
                checked: selected
                Accessible.name: text
                onClicked: {
                    // The stored mode decides what is shown once the save is done.
                    checked = Qt.binding(() => segment.selected)
                    if (!selected) selector.chosen(index === 1)
                }
                Keys.onReturnPressed: clicked()
                PressAction { control: segment }
                Keys.onEnterPressed: clicked()

                contentItem: Text {
                    text: segment.text
                    textFormat: Text.PlainText
                    font: segment.font
                    color: segment.selected ? AppTheme.onAccent : AppTheme.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: AppTheme.buttonRadius - 3
                    color: segment.selected ? AppTheme.accentFill
                                            : (segment.down ? AppTheme.surfaceLow : "transparent")
                    border.width: segment.visualFocus ? 2 : 0
                    border.color: AppTheme.text
                }
            }
        }
    }
}
