// What to do when input control is not available; it closes by itself once a check
// finds the permission (on Wayland: once the desktop's consent is given).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

HomeDialog {
    id: dialog
    required property QtObject home
    objectName: "permissionDialog"
    heading: home.permissionTitle
    visible: home.permissionOpen

    Repeater {
        model: dialog.home.permissionSections
        ColumnLayout {
            id: section
            required property var modelData
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            spacing: 8
            Label {
                Layout.fillWidth: true
                visible: dialog.home.permissionSectionTitles
                text: section.modelData.title
                textFormat: Text.PlainText
                font.pixelSize: AppTheme.titleMedium
                font.bold: true
                color: AppTheme.text
            }
            Label {
                Layout.fillWidth: true
                text: section.modelData.explanation
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: AppTheme.bodyMedium
                color: AppTheme.text
                opacity: 0.85
            }
            Label {
                Layout.fillWidth: true
                text: section.modelData.steps.join("\n")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.2
                font.pixelSize: AppTheme.bodyMedium
                color: AppTheme.text
                opacity: 0.85
            }
            HomeTextButton {
                leftPadding: 0
                visible: section.modelData.settings
                text: "Open Settings"
                onClicked: dialog.home.openPermissionSettings(section.modelData.id)
            }
        }
    }

    actions: [
        HomeTextButton {
            text: "Cancel"
            ink: AppTheme.text
            enabled: !dialog.home.permissionChecking
            onClicked: dialog.home.cancelPermissions()
        },
        HomeTextButton {
            text: "I\u2019ve enabled it"
            enabled: !dialog.home.permissionChecking
            onClicked: dialog.home.recheckPermissions()
            contentItem: Item {
                implicitWidth: label.implicitWidth
                implicitHeight: label.implicitHeight
                Text {
                    id: label
                    anchors.centerIn: parent
                    visible: !dialog.home.permissionChecking
                    text: "I\u2019ve enabled it"
                    textFormat: Text.PlainText
                    font.pixelSize: AppTheme.labelLarge
                    font.bold: true
                    color: AppTheme.accent
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: dialog.home.permissionChecking
                    running: visible
                    implicitWidth: 16
                    implicitHeight: 16
                }
            }
        }
    ]
}
