// The status card: the service's state on a coloured tile and one full-width button that
// starts or stops the service.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

Card {
    id: card
    required property QtObject home
    objectName: "statusCard"

    readonly property var look: ({
        "connected": { icon: "check", ink: "#34C759", tile: "#163528" },
        "waiting": { icon: "waves", ink: AppTheme.accent, tile: "#25324A" },
        "disconnected": { icon: "circle", ink: AppTheme.muted, tile: AppTheme.surfaceLow }
    })[home.statusKind]

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 16
        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            Rectangle {
                objectName: "statusTile"
                implicitWidth: 48
                implicitHeight: 48
                radius: 12
                color: card.look.tile
                HomeIcon {
                    anchors.centerIn: parent
                    kind: card.look.icon
                    color: card.look.ink
                    size: 24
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
                    objectName: "statusText"
                    Layout.fillWidth: true
                    text: card.home.statusText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: AppTheme.bodyMedium
                    color: AppTheme.muted
                }
            }
        }
        // Why the last start failed, until the next start.
        Label {
            objectName: "statusError"
            Layout.fillWidth: true
            visible: text !== ""
            text: card.home.statusError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: AppTheme.bodyMedium
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        FilledButton {
            id: serviceButton
            objectName: "serviceButton"
            Layout.fillWidth: true
            topInset: 0
            bottomInset: 0
            text: card.home.running ? "Stop Service" : "Start Service"
            fill: card.home.running ? AppTheme.errorFill : AppTheme.accentFill
            ink: card.home.running ? AppTheme.error : AppTheme.onAccent
            onClicked: card.home.running ? card.home.stop() : card.home.start()
            contentItem: Item {
                implicitWidth: buttonRow.implicitWidth
                implicitHeight: buttonRow.implicitHeight
                Row {
                    id: buttonRow
                    anchors.centerIn: parent
                    spacing: 10
                    HomeIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        kind: card.home.running ? "stop" : "play"
                        color: serviceButton.ink
                        size: 22
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: serviceButton.text
                        textFormat: Text.PlainText
                        font: serviceButton.font
                        color: serviceButton.ink
                    }
                }
            }
        }
    }
}
