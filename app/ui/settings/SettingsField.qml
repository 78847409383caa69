// A numeric settings field: label, the text box and its hint line. Typing only edits the
// text; Enter reports `submitted`. Any text may be typed: what is not a number keeps the
// stored value when it is applied.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

ColumnLayout {
    id: field
    property string label
    property string hint
    property string text
    signal edited(string text)
    signal submitted()

    spacing: 6

    Label {
        Layout.fillWidth: true
        text: field.label
        textFormat: Text.PlainText
        font.pixelSize: AppTheme.labelLarge
        color: AppTheme.text
    }
    TextField {
        id: input
        objectName: field.objectName + "Input"
        Layout.fillWidth: true
        text: field.text
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        selectByMouse: true
        font.pixelSize: AppTheme.bodyLarge
        color: AppTheme.text
        leftPadding: 12
        rightPadding: 12
        topPadding: 10
        bottomPadding: 10
        Accessible.name: field.label
        Accessible.description: field.hint
        background: Rectangle {
            implicitHeight: 44
            radius: 8
            color: AppTheme.surfaceLow
            border.width: input.activeFocus ? 2 : AppTheme.outlineWidth
            border.color: input.activeFocus ? AppTheme.accent : AppTheme.outline
        }
        onTextEdited: field.edited(text)
        onAccepted: field.submitted()
    }
    Label {
        Layout.fillWidth: true
        text: field.hint
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTheme.labelSmall
        color: AppTheme.muted
    }
}
