// A dialog's text button: label as written in its own colour, radius 12, keyboard-operable.
import QtQuick
import QtQuick.Controls
import Kavora

Button {
    id: button
    property color ink: AppTheme.accent

    flat: true
    focusPolicy: Qt.StrongFocus
    font.pixelSize: AppTheme.labelLarge
    font.bold: true
    font.capitalization: Font.MixedCase
    leftPadding: 16
    rightPadding: 16
    implicitHeight: 40
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    PressAction { control: button }
    Keys.onEnterPressed: clicked()
    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        font: button.font
        color: button.ink
        opacity: button.enabled ? 1.0 : 0.4
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: AppTheme.buttonRadius
        color: button.down || button.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
        border.width: button.visualFocus ? 2 : 0
        border.color: button.ink
    }
}
