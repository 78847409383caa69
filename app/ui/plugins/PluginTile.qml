// One row of the Installed tab: a section label, a restore entry of a shipped plugin,
// a plugin tile or the empty-list text, as `row.kind` says.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

Item {
    id: root
    property var row
    property QtObject pluginsModel

    implicitHeight: loader.implicitHeight
    Loader {
        id: loader
        width: root.width
        sourceComponent: root.row.kind === "section" ? section
                       : root.row.kind === "restore" ? restore
                       : root.row.kind === "tile" ? tile : empty
    }

    Component {
        id: section
        Label {
            topPadding: 8
            text: root.row.title
            textFormat: Text.PlainText
            font.pixelSize: AppTheme.labelLarge
            font.bold: true
            color: AppTheme.muted
            Accessible.role: Accessible.Heading
        }
    }

    Component {
        id: empty
        Label {
            text: root.row.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: AppTheme.bodyMedium
            color: AppTheme.muted
        }
    }

    Component {
        id: restore
        CardButton {
            padding: 12
            text: root.row.title
            detail: root.row.line
            onClicked: root.pluginsModel.restoreShipped(root.row.id)
            contentItem: RowLayout {
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: root.row.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: AppTheme.titleMedium
                        color: AppTheme.text
                    }
                    Label {
                        Layout.fillWidth: true
                        text: root.row.line
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: AppTheme.bodySmall
                        color: AppTheme.muted
                    }
                }
                AppIcon {
                    name: "add"
                    color: AppTheme.accent
                }
            }
        }
    }

    Component {
        id: tile
        Card {
            padding: 12
            RowLayout {
                anchors.fill: parent
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            Layout.fillWidth: true
                            Layout.maximumWidth: Math.ceil(implicitWidth) + 1
                            text: root.row.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: AppTheme.titleMedium
                            color: AppTheme.text
                        }
                        Label {
                            visible: root.row.version.length > 0
                            Layout.maximumWidth: 160
                            text: root.row.version
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: AppTheme.bodySmall
                            color: AppTheme.muted
                        }
                        Item { Layout.fillWidth: true }
                    }
                    Label {
                        Layout.fillWidth: true
                        text: root.row.status
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: AppTheme.bodySmall
                        color: AppTheme.muted
                    }
                }
                IconToolButton {
                    iconName: "shield"
                    tip: root.row.permissionsTip
                    accessibleName: root.row.permissionsTip + " " + root.row.name
                    onClicked: root.pluginsModel.showPermissions(root.row.id)
                }
                FilledButton {
                    visible: root.row.hasConfig
                    text: "Edit config"
                    Accessible.name: "Edit config " + root.row.name
                    fill: "transparent"
                    ink: AppTheme.accent
                    onClicked: root.pluginsModel.openConfig(root.row.id)
                }
                BusyIndicator {
                    visible: root.row.busy
                    running: visible
                    implicitWidth: 32
                    implicitHeight: 32
                    Accessible.name: "Working"
                }
                Switch {
                    id: toggle
                    visible: !root.row.busy
                    checked: root.row.enabled
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: root.row.name
                    Accessible.onToggleAction: if (enabled) { toggle(); toggled() }
                    Accessible.onPressAction: if (enabled) { toggle(); toggled() }
                    // Drawn here: Material's handle relies on a shadow effect that the
                    // software renderer leaves out.
                    indicator: Rectangle {
                        implicitWidth: 44
                        implicitHeight: 24
                        x: toggle.leftPadding
                        y: (toggle.height - height) / 2
                        radius: height / 2
                        color: toggle.checked ? AppTheme.accent : AppTheme.surfaceLow
                        border.width: AppTheme.outlineWidth
                        border.color: AppTheme.outline
                        // Off the track, as the settings switches show it.
                        Rectangle {
                            anchors.fill: parent
                            anchors.margins: -4
                            radius: height / 2
                            color: "transparent"
                            visible: toggle.visualFocus
                            border.width: 2
                            border.color: AppTheme.text
                        }
                        Rectangle {
                            width: 18
                            height: 18
                            radius: 9
                            y: 3
                            x: toggle.checked ? parent.width - width - 3 : 3
                            color: toggle.checked ? "#FFFFFF" : AppTheme.muted
                        }
                    }
                    onToggled: {
                        const value = checked
                        // The model's state decides what is shown once the change is done.
                        checked = Qt.binding(() => root.row.enabled)
                        root.pluginsModel.toggleEnabled(root.row.id, value)
                    }
                }
                IconToolButton {
                    visible: !root.row.busy
                    iconName: "delete"
                    tip: "Delete plugin"
                    accessibleName: "Delete plugin " + root.row.name
                    onClicked: root.pluginsModel.confirmDelete(root.row.id)
                }
            }
        }
    }
}
