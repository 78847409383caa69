// A tab as designed: label as written, accent when selected, muted otherwise.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kavora

TabButton {
    id: tab
    font.capitalization: Font.MixedCase
    font.pixelSize: AppTheme.labelLarge
    Material.foreground: AppTheme.muted
    Material.accent: AppTheme.accent
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    // A screen reader selects the tab with its press action.
    Accessible.onPressAction: TabBar.tabBar.setCurrentIndex(TabBar.index)
    // The keyboard focus is the ring the other controls show, on the bar's own background
    // (Material's ripple needs a mask that the software renderer leaves out, and a filled
    // focus background would dim the selected label).
    background: Rectangle {
        implicitHeight: 48
        color: "transparent"
        radius: 8
        border.width: tab.visualFocus ? 2 : 0
        border.color: AppTheme.text
    }
}
