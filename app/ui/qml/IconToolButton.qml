// An icon button named by its tooltip, which is also its accessible name.
import QtQuick
import QtQuick.Controls
import Kavora

ToolButton {
    id: button
    property string glyph
    property string tip

    text: glyph
    font.pixelSize: 20
    font.capitalization: Font.MixedCase
    focusPolicy: Qt.StrongFocus
    Accessible.name: tip
    Accessible.role: Accessible.Button
    ToolTip.visible: (hovered || visualFocus) && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
    Keys.onReturnPressed: clicked()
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
