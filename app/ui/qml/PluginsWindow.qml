// The plugins window: toolbar and the "Marketplace" and "Installed" tabs. The tabs'
// contents arrive with the plugin store.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

ThemedWindow {
    id: window
    width: 800
    height: 700

    header: ColumnLayout {
        spacing: 0
        AppBar {
            Layout.fillWidth: true
            title: "Plugins"
            IconToolButton {
                glyph: "\u2715"
                tip: "Close"
                onClicked: window.close()
            }
        }
        TabBar {
            id: tabs
            objectName: "pluginTabs"
            Layout.fillWidth: true
            currentIndex: 0
            background: Rectangle { color: AppTheme.background }
            AppTab { text: "Marketplace" }
            AppTab { text: "Installed" }
        }
        Rectangle {
            Layout.fillWidth: true
            height: AppTheme.outlineWidth
            color: AppTheme.outline
        }
    }

    StackLayout {
        anchors.fill: parent
        anchors.margins: 24
        currentIndex: tabs.currentIndex
        Item {
            BusyIndicator {
                anchors.centerIn: parent
                running: true
                Accessible.name: "Loading"
            }
        }
        Item {
            BusyIndicator {
                anchors.centerIn: parent
                running: true
                Accessible.name: "Loading"
            }
        }
    }
}
