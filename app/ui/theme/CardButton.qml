// A raised surface that is pressed as a whole (the add card, a restore entry): a real
// button, so a screen reader finds it with its name, the button role and a press action,
// and Space or Enter presses it.
import QtQuick
import QtQuick.Controls
import Kavora

AbstractButton {
    id: card
    // What a screen reader reads after the name (the card's second line).
    property string detail

    padding: 16
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: text
    Accessible.description: detail
    Keys.onReturnPressed: clicked()
    PressAction { control: card }
    Keys.onEnterPressed: clicked()
    background: Rectangle {
        color: AppTheme.surface
        radius: AppTheme.cardRadius
        border.width: card.visualFocus ? 2 : 0
        border.color: AppTheme.accent
    }
}
