// The floating message at the bottom of a window; the text is shown as plain text.
import QtQuick
import QtQuick.Controls
import Kavora

Rectangle {
    id: message
    property int timeoutMs: 4000

    function show(text) {
        label.text = text
        visible = true
        hideTimer.restart()
    }

    visible: false
    radius: AppTheme.messageRadius
    color: AppTheme.surface
    height: label.implicitHeight + 28
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 16
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    Label {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        color: AppTheme.text
        font.pixelSize: AppTheme.bodyMedium
    }
    Timer {
        id: hideTimer
        interval: message.timeoutMs
        onTriggered: message.visible = false
    }
}
