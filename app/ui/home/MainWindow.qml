// The main window: top bar with the settings and plugins buttons, a notice of folders the
// app could not remove, the status card, the device lists, and the home screen's dialogs
// over them.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

ThemedWindow {
    id: window
    required property QtObject home
    width: 720
    height: 560

    header: AppBar {
        title: "Kavora PC"
        // Without a tray icon the window is the only place left to end the app from.
        HomeTextButton {
            objectName: "quitButton"
            y: (parent.height - height) / 2
            visible: !window.home.trayAvailable
            text: "Quit"
            ink: AppTheme.text
            onClicked: window.home.quit()
        }
        IconToolButton {
            iconName: "settings"
            tip: "Settings"
            onClicked: window.viewModel.openSettingsWindow()
        }
        IconToolButton {
            iconName: "extension"
            tip: "Plugins"
            onClicked: window.viewModel.openPluginsWindow()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 24

        // Folders the app could not remove, named once and kept until dismissed (a start
        // behind the tray icon shows it when the window comes up). An alert, which a screen
        // reader announces (a plain item: a Label would insist on being static text).
        Card {
            objectName: "leftoverNotice"
            Layout.fillWidth: true
            visible: window.home.leftoverNotice !== ""
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 8
                Item {
                    objectName: "leftoverNoticeText"
                    Layout.fillWidth: true
                    implicitHeight: leftoverLabel.implicitHeight
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: window.home.leftoverNotice
                    Label {
                        id: leftoverLabel
                        width: parent.width
                        text: window.home.leftoverNotice
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: AppTheme.bodyMedium
                        color: AppTheme.text
                        Accessible.ignored: true
                    }
                }
                HomeTextButton {
                    objectName: "dismissLeftoverNotice"
                    Layout.alignment: Qt.AlignTop
                    text: "Dismiss"
                    onClicked: window.home.dismissLeftoverNotice()
                }
            }
        }
        StatusCard {
            Layout.fillWidth: true
            home: window.home
        }
        DeviceLists {
            Layout.fillWidth: true
            Layout.fillHeight: true
            home: window.home
        }
    }

    PairingDialog { home: window.home }
    CompatDialog { home: window.home }
    PermissionDialog { home: window.home }
    LimitedFeaturesDialog { home: window.home }

    // Coming back to the app re-checks a missing permission; minimising may hide.
    onActiveChanged: if (active) window.home.applicationActivated()
    onVisibilityChanged: function (visibility) {
        if (visibility === Window.Minimized) window.home.windowMinimized()
    }
    Connections {
        target: window.home
        function onTransientMessage(text) { window.message.show(text) }
    }
}
