// A raised surface: no elevation, no margin, radius 12.
import QtQuick
import QtQuick.Controls
import Kavora

Pane {
    padding: 16
    background: Rectangle {
        color: AppTheme.surface
        radius: AppTheme.cardRadius
    }
}
