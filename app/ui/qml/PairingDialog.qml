// The number-match dialog of a pairing request. The phone's name, id and version are the
// phone's own texts: plain text, elided.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

HomeDialog {
    id: dialog
    required property QtObject home
    objectName: "pairingDialog"
    heading: "Connection Request"
    visible: home.pairingOpen
    onOpened: if (options.count > 0) options.itemAt(0).forceActiveFocus()

    Label {
        Layout.fillWidth: true
        text: "Approving lets this phone move and click the pointer, send keyboard keys, read installed application names and media information, and control playback and system volume."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTheme.bodyMedium
        color: AppTheme.muted
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: devicePanel.implicitHeight + 24
        radius: AppTheme.cardRadius
        color: AppTheme.surfaceLow
        ColumnLayout {
            id: devicePanel
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 12
            spacing: 4
            Label {
                objectName: "pairingDeviceName"
                Layout.fillWidth: true
                text: dialog.home.pairingDeviceName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: AppTheme.titleMedium
                font.bold: true
                color: AppTheme.text
            }
            Label {
                Layout.fillWidth: true
                text: dialog.home.pairingDeviceId
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: "monospace"
                font.pixelSize: AppTheme.bodySmall
                color: AppTheme.muted
            }
            Label {
                Layout.fillWidth: true
                visible: dialog.home.pairingClientVersion.length > 0
                text: "Client v" + dialog.home.pairingClientVersion
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: AppTheme.bodySmall
                color: AppTheme.muted
            }
        }
    }
    Label {
        Layout.fillWidth: true
        visible: dialog.home.pairingWarning.length > 0
        text: dialog.home.pairingWarning
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTheme.bodyMedium
        color: AppTheme.accent
    }
    Label {
        Layout.fillWidth: true
        text: "Select the number shown on the phone"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTheme.bodyLarge
        color: AppTheme.text
    }
    Flow {
        id: optionRow
        Layout.fillWidth: true
        spacing: 12
        Repeater {
            id: options
            model: dialog.home.pairingOptions
            FilledButton {
                required property string modelData
                objectName: "pairing-code-" + modelData
                width: 72
                height: 56
                implicitWidth: 72
                implicitHeight: 56
                leftPadding: 0
                rightPadding: 0
                topInset: 0
                bottomInset: 0
                text: modelData
                font.pixelSize: AppTheme.headlineMedium
                enabled: !dialog.home.pairingBusy
                onClicked: dialog.home.pickPairingOption(modelData)
            }
        }
    }
    Label {
        objectName: "pairingError"
        Layout.fillWidth: true
        // Its line is kept while empty, so the dialog does not change size when it appears.
        text: dialog.home.pairingError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTheme.bodyMedium
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Label {
        Layout.fillWidth: true
        text: "Pair only a phone you are connecting now. Future connections verify its saved identity."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTheme.bodySmall
        color: AppTheme.muted
    }

    actions: [
        HomeTextButton {
            text: "Reject"
            ink: AppTheme.error
            enabled: !dialog.home.pairingBusy
            onClicked: dialog.home.rejectPairing()
        }
    ]
}
