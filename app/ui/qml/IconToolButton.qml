// An icon button named by its tooltip, which is also its accessible name.
import QtQuick
import QtQuick.Controls
import Kavora

ToolButton {
    id: button
    property string glyph
    property string tip
    // The tooltip, or for a control repeated per item the tooltip and the item's name.
    property string accessibleName: tip

    text: glyph
    font.pixelSize: 20
    font.capitalization: Font.MixedCase
    focusPolicy: Qt.StrongFocus
    Accessible.name: accessibleName
    Accessible.role: Accessible.Button
    ToolTip.visible: (hovered || visualFocus) && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
    Keys.onReturnPressed: clicked()
    // Qt Quick 6.4 reports a press action but carries it out only with a handler.
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Text {
        text: button.glyph
        textFormat: Text.PlainText
        font: button.font
        color: button.enabled ? AppTheme.text : AppTheme.muted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
