// An icon button named by its tooltip, which is also its accessible name. The icon is
// one of the bundled set (`iconName`), in the theme's text colour.
import QtQuick
import QtQuick.Controls
import Kavora

ToolButton {
    id: button
    property string iconName
    property string tip
    // The tooltip, or for a control repeated per item the tooltip and the item's name.
    property string accessibleName: tip

    focusPolicy: Qt.StrongFocus
    Accessible.name: accessibleName
    Accessible.role: Accessible.Button
    ToolTip.visible: (hovered || visualFocus) && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
    Keys.onReturnPressed: clicked()
    PressAction { control: button }
    Keys.onEnterPressed: clicked()
    contentItem: Item {
        implicitWidth: 24
        implicitHeight: 24
        AppIcon {
            anchors.centerIn: parent
            name: button.iconName
            color: button.enabled ? AppTheme.text : AppTheme.muted
            size: 22
        }
    }
}
