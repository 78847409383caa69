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
    // The dialog itself takes the focus, not a number: a stray Enter must not pick one.
    // The dialog is shown again for the next request, and would give the focus back to the
    // control that had it last: that is cleared first.
    focus: true
    onAboutToShow: {
        for (let i = 0; i < options.count; ++i) {
            if (options.itemAt(i)) options.itemAt(i).focus = false
        }
        rejectButton.focus = false
    }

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
    // An alert for a screen reader (a plain item: a Label would insist on being static
    // text). Its line is kept while empty, so the dialog does not change size when it appears.
    Item {
        objectName: "pairingError"
        Layout.fillWidth: true
        implicitHeight: errorText.implicitHeight
        Accessible.role: Accessible.AlertMessage
        Accessible.name: dialog.home.pairingError
        Accessible.ignored: dialog.home.pairingError.length === 0
        Label {
            id: errorText
            width: parent.width
            text: dialog.home.pairingError
            // A failure is shown where it is seen, wherever the body was scrolled to.
            onTextChanged: if (errorText.text.length > 0) dialog.reveal(errorText.parent)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: AppTheme.bodyMedium
            color: AppTheme.error
            Accessible.ignored: true
        }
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
            id: rejectButton
            text: "Reject"
            ink: AppTheme.error
            enabled: !dialog.home.pairingBusy
            onClicked: dialog.home.rejectPairing()
        }
    ]
}
