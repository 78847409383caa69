// The settings window: until the settings screen arrives it shows its loading state.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kavora

ThemedWindow {
    id: window
    width: 620
    height: 760

    header: AppBar {
        title: "Settings"
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: true
        Accessible.name: "Loading"
    }
}
