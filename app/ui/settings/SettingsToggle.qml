// A settings row with a switch: the label (and an optional line under it) names it; the
// switch shows the stored value and reports the user's change through `changed`.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

RowLayout {
    id: row
    property string label
    property string detail
    property bool checked
    signal changed(bool on)

    Layout.fillWidth: true
    spacing: 12

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label {
            Layout.fillWidth: true
            text: row.label
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: AppTheme.bodyLarge
            color: AppTheme.text
        }
        Label {
            Layout.fillWidth: true
            visible: row.detail.length > 0
            text: row.detail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: AppTheme.bodySmall
            color: AppTheme.muted
        }
    }
    Switch {
        id: control
        objectName: row.objectName + "Switch"
        Layout.alignment: Qt.AlignVCenter
        checked: row.checked
        enabled: row.enabled
        focusPolicy: Qt.StrongFocus
        Material.accent: AppTheme.accent
        Accessible.name: row.label
        Accessible.description: row.detail
        onToggled: row.changed(checked)
        Keys.onReturnPressed: { toggle(); toggled() }
        // Qt Quick 6.4 reports these actions but carries them out only with handlers.
        Accessible.onToggleAction: if (enabled) { toggle(); toggled() }
        Accessible.onPressAction: if (enabled) { toggle(); toggled() }
        Keys.onEnterPressed: { toggle(); toggled() }

        // Drawn here: Material's own handle needs shader effects that not every renderer has.
        indicator: Rectangle {
            implicitWidth: 48
            implicitHeight: 28
            x: control.leftPadding
            y: control.topPadding + (control.availableHeight - height) / 2
            radius: height / 2
            opacity: control.enabled ? 1.0 : 0.5
            color: control.checked ? AppTheme.accent : AppTheme.surfaceLow
            border.width: AppTheme.outlineWidth
            border.color: control.checked ? AppTheme.accent : AppTheme.muted
            // The focus ring stands off the track, on the card: in the text colour it would
            // not reach 3:1 against the accent of a switch that is on.
            Rectangle {
                anchors.fill: parent
                anchors.margins: -4
                radius: height / 2
                color: "transparent"
                visible: control.visualFocus
                border.width: 2
                border.color: AppTheme.text
            }
            Rectangle {
                width: control.checked ? 20 : 16
                height: width
                radius: width / 2
                anchors.verticalCenter: parent.verticalCenter
                x: control.checked ? parent.width - width - 4 : 6
                color: control.checked ? "#FFFFFF" : AppTheme.muted
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
    }
}
