// An icon button named by its tooltip, which is also its accessible name. The icon is
// one of the bundled set (`iconName`), in the theme's text colour, with an optional small
// second icon at its lower right (`badgeName`) where two buttons would otherwise look alike.
import QtQuick
import QtQuick.Controls
import Kavora

ToolButton {
    id: button
    property string iconName
    property string badgeName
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
    // The focus as the other controls show it, a ring in the text colour (Material's grey
    // disc hardly shows on a card), a little inside Material's 48-point target.
    background: Item {
        implicitWidth: 48
        implicitHeight: 48
        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width, parent.height) - 8
            height: width
            radius: width / 2
            color: button.down || button.hovered ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
            border.width: button.visualFocus ? 2 : 0
            border.color: AppTheme.text
        }
    }
    contentItem: Item {
        implicitWidth: 24
        implicitHeight: 24
        AppIcon {
            anchors.centerIn: parent
            name: button.iconName
            color: button.enabled ? AppTheme.text : AppTheme.muted
            size: 22
        }
        Rectangle {
            visible: button.badgeName.length > 0
            x: parent.width - width / 2 - 2
            y: parent.height - height / 2 - 2
            width: 16
            height: 16
            radius: 8
            color: AppTheme.background
            AppIcon {
                anchors.centerIn: parent
                name: button.badgeName
                color: button.enabled ? AppTheme.accent : AppTheme.muted
                size: 14
            }
        }
    }
}
