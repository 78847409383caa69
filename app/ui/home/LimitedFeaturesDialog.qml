// Told before a start with permissions missing: which controls will not work.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

HomeDialog {
    id: dialog
    required property QtObject home
    objectName: "limitedFeaturesDialog"
    heading: "Some features will not work"
    visible: home.limitedOpen

    Label {
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        text: dialog.home.limitedIntro
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTheme.bodyMedium
        color: AppTheme.text
        opacity: 0.85
    }
    Repeater {
        model: dialog.home.limitedSections
        ColumnLayout {
            required property var modelData
            Layout.fillWidth: true
            spacing: 4
            Label {
                text: parent.modelData.title
                textFormat: Text.PlainText
                font.pixelSize: AppTheme.titleMedium
                font.bold: true
                color: AppTheme.text
            }
            Label {
                Layout.fillWidth: true
                text: parent.modelData.controls.join("\n")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: AppTheme.bodyMedium
                color: AppTheme.text
            }
        }
    }

    actions: [
        HomeTextButton {
            text: "Continue"
            onClicked: dialog.home.continueLimited()
        }
    ]
}
