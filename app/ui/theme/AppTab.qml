// A tab as designed: label as written, accent when selected, muted otherwise.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kavora

TabButton {
    font.capitalization: Font.MixedCase
    font.pixelSize: AppTheme.labelLarge
    Material.foreground: AppTheme.muted
    Material.accent: AppTheme.accent
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    // A screen reader selects the tab with its press action.
    Accessible.onPressAction: TabBar.tabBar.setCurrentIndex(TabBar.index)
}
