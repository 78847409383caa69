// The settings screen's secondary buttons: outlined, radius 12, label as written.
import QtQuick
import QtQuick.Controls
import Kavora

Button {
    id: button
    property color ink: AppTheme.text

    focusPolicy: Qt.StrongFocus
    leftPadding: AppTheme.buttonPaddingH
    rightPadding: AppTheme.buttonPaddingH
    topPadding: 10
    bottomPadding: 10
    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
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
        opacity: button.enabled ? 1.0 : 0.5
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: AppTheme.buttonRadius
        color: button.down ? AppTheme.surfaceLow : "transparent"
        border.width: button.visualFocus ? 2 : AppTheme.outlineWidth
        border.color: button.visualFocus ? AppTheme.accent : AppTheme.outline
    }
}
