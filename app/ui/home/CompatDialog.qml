// Which side must update before the phone can pair; the messages come from the version
// checks and are shown as plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

HomeDialog {
    id: dialog
    required property QtObject home
    objectName: "compatDialog"
    heading: home.compatTitle
    visible: home.compatOpen

    Repeater {
        model: dialog.home.compatIssues
        ColumnLayout {
            required property var modelData
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            spacing: 4
            Label {
                Layout.fillWidth: true
                text: parent.modelData.heading
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: AppTheme.titleMedium
                font.bold: true
                color: AppTheme.text
            }
            Label {
                Layout.fillWidth: true
                text: parent.modelData.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: AppTheme.bodyMedium
                color: AppTheme.text
                opacity: 0.85
            }
        }
    }

    actions: [
        HomeTextButton {
            text: "OK"
            onClicked: dialog.home.closeCompat(-1)
        },
        Repeater {
            model: dialog.home.compatButtons
            HomeTextButton {
                required property string modelData
                required property int index
                text: modelData
                onClicked: dialog.home.closeCompat(index)
            }
        }
    ]
}
