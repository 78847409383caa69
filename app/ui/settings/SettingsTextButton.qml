// A dialog's text button: no fill, muted label as written (Material 2 would upper-case it).
import QtQuick
import QtQuick.Controls
import Kavora

Button {
    id: button
    property color ink: AppTheme.muted

    flat: true
    focusPolicy: Qt.StrongFocus
    leftPadding: 16
    rightPadding: 16
    implicitHeight: 40
    font.pixelSize: AppTheme.labelLarge
    font.bold: true
    font.capitalization: Font.MixedCase
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    PressAction { control: button }
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        font: button.font
        color: button.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: AppTheme.buttonRadius
        color: button.down ? AppTheme.surfaceLow : "transparent"
        border.width: button.visualFocus ? 2 : 0
        border.color: AppTheme.accent
    }
}
