// A tab bar as designed: the accent underline under the selected tab, which moves at once
// (Material's animated one slides in from the side when the bar is first shown).
import QtQuick
import QtQuick.Controls
import Kavora

TabBar {
    id: bar
    background: Rectangle { color: "transparent" }
    contentItem: ListView {
        model: bar.contentModel
        currentIndex: bar.currentIndex
        spacing: bar.spacing
        orientation: ListView.Horizontal
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.AutoFlickIfNeeded
        snapMode: ListView.SnapToItem
        highlightMoveDuration: 0
        highlightResizeDuration: 0
        highlightFollowsCurrentItem: true
        highlight: Item {
            z: 2
            Rectangle {
                width: parent.width
                height: 2
                y: parent.height - height
                color: AppTheme.accent
            }
        }
    }
}
