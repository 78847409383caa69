// The theme's filled button: accent fill (the label-bearing shade), radius 12, at least
// 48 high, 20 × 12 padding, 16-point bold label as written (Material 2 would upper-case it).
import QtQuick
import QtQuick.Controls
import Kavora

Button {
    id: button
    property color fill: AppTheme.accentFill
    property color ink: AppTheme.onAccent

    focusPolicy: Qt.StrongFocus
    leftPadding: AppTheme.buttonPaddingH
    rightPadding: AppTheme.buttonPaddingH
    topPadding: AppTheme.buttonPaddingV
    bottomPadding: AppTheme.buttonPaddingV
    implicitHeight: Math.max(AppTheme.buttonMinHeight, implicitContentHeight + topPadding + bottomPadding)
    font.pixelSize: AppTheme.buttonLabelSize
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
        opacity: button.enabled ? 1.0 : 0.5
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: AppTheme.buttonRadius
        color: button.down ? Qt.darker(button.fill, 1.2) : button.fill
        opacity: button.enabled ? 1.0 : 0.5
        border.width: button.visualFocus ? 2 : 0
        border.color: AppTheme.text
    }
}
