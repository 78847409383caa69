// One card of the settings screen: icon, title, the line under it, then its controls.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

Card {
    id: section
    property string iconName
    property string title
    property string subtitle
    default property alias content: body.data

    padding: 20
    Accessible.role: Accessible.Grouping
    Accessible.name: title

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 40
                implicitHeight: 40
                radius: 10
                color: AppTheme.surfaceLow
                AppIcon {
                    anchors.centerIn: parent
                    name: section.iconName
                    size: 22
                    color: AppTheme.accent
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: section.title
                    textFormat: Text.PlainText
                    font.pixelSize: AppTheme.titleMedium
                    font.bold: true
                    color: AppTheme.text
                    Accessible.role: Accessible.Heading
                }
                Label {
                    Layout.fillWidth: true
                    text: section.subtitle
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: AppTheme.bodySmall
                    color: AppTheme.muted
                }
            }
        }

        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 12
        }
    }
}
