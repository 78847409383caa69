// Top bar: flat, window-coloured, left-aligned 20-point title, actions at its end.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

ToolBar {
    id: bar
    property string title
    default property alias actions: actionRow.data

    Material.elevation: 0
    Material.background: AppTheme.background
    implicitHeight: 56
    background: Rectangle { color: AppTheme.background }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 4
        Label {
            Layout.fillWidth: true
            text: bar.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: AppTheme.titleLarge
            color: AppTheme.text
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.Heading
        }
        Row {
            id: actionRow
            spacing: 4
        }
    }
}
