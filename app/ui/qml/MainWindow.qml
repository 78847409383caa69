// The main window: top bar with the settings and plugins buttons, the status card and the
// device lists. Until the service and device holders are wired, the body shows the
// stopped service and empty lists.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

ThemedWindow {
    id: window
    width: 720
    height: 560

    header: AppBar {
        title: "Kavora PC"
        IconToolButton {
            glyph: "\u2699"
            tip: "Settings"
            onClicked: window.viewModel.openSettingsWindow()
        }
        IconToolButton {
            glyph: "\u229E"
            tip: "Plugins"
            onClicked: window.viewModel.openPluginsWindow()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 24

        Card {
            objectName: "statusCard"
            Layout.fillWidth: true
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 16
                Rectangle {
                    width: 48
                    height: 48
                    radius: 12
                    color: AppTheme.surfaceLow
                    Rectangle {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        radius: 11
                        color: "transparent"
                        border.width: 2
                        border.color: AppTheme.muted
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        text: "Host Service"
                        textFormat: Text.PlainText
                        font.pixelSize: AppTheme.titleMedium
                        font.bold: true
                        color: AppTheme.text
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Disconnected"
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: AppTheme.bodyMedium
                        color: AppTheme.muted
                    }
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            Label {
                text: "Devices"
                textFormat: Text.PlainText
                font.pixelSize: AppTheme.titleMedium
                font.bold: true
                color: AppTheme.text
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: tabs.implicitHeight + 2
                radius: AppTheme.cardRadius
                color: "transparent"
                border.width: AppTheme.outlineWidth
                border.color: AppTheme.outline
                clip: true
                TabBar {
                    id: tabs
                    objectName: "deviceTabs"
                    anchors.fill: parent
                    anchors.margins: 1
                    background: Rectangle { color: "transparent" }
                    AppTab { text: "Approved" }
                    AppTab { text: "Blocked" }
                }
            }
            StackLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: tabs.currentIndex
                Repeater {
                    model: ["No approved devices yet", "No blocked devices"]
                    Item {
                        required property string modelData
                        Label {
                            anchors.centerIn: parent
                            text: parent.modelData
                            textFormat: Text.PlainText
                            color: AppTheme.muted
                            font.pixelSize: AppTheme.bodyMedium
                        }
                    }
                }
            }
        }
    }
}
