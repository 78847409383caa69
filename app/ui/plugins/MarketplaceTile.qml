// One row of the Marketplace tab: a group heading, a catalogue entry with its badges and
// action, or the empty-catalogue text, as `row.kind` says.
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
        sourceComponent: root.row.kind === "group" ? group
                       : root.row.kind === "entry" ? entry : empty
    }

    component Badge: Rectangle {
        property alias text: badgeLabel.text
        radius: 6
        color: AppTheme.surfaceLow
        border.width: AppTheme.outlineWidth
        border.color: AppTheme.outline
        implicitWidth: badgeLabel.implicitWidth + 12
        implicitHeight: badgeLabel.implicitHeight + 4
        Label {
            id: badgeLabel
            anchors.centerIn: parent
            textFormat: Text.PlainText
            font.pixelSize: AppTheme.labelSmall
            color: AppTheme.text
        }
    }

    Component {
        id: group
        ColumnLayout {
            spacing: 2
            Label {
                Layout.topMargin: 8
                text: root.row.title
                textFormat: Text.PlainText
                font.pixelSize: AppTheme.labelLarge
                font.bold: true
                color: AppTheme.text
                Accessible.role: Accessible.Heading
            }
            Label {
                text: root.row.line
                textFormat: Text.PlainText
                font.pixelSize: AppTheme.bodySmall
                color: AppTheme.muted
            }
        }
    }

    Component {
        id: empty
        Label {
            text: root.row.title
            textFormat: Text.PlainText
            font.pixelSize: AppTheme.bodyMedium
            color: AppTheme.muted
        }
    }

    Component {
        id: entry
        Card {
            padding: 12
            RowLayout {
                anchors.fill: parent
                spacing: 12
                // A lock for a built-in entry, a shop front for any other.
                AppIcon {
                    name: root.row.builtIn ? "lock" : "storefront"
                    size: 20
                    color: AppTheme.muted
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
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
                        Badge { text: root.row.badge }
                        Badge {
                            visible: root.row.builtIn
                            text: "Built in"
                        }
                        Label {
                            visible: root.row.version.length > 0
                            Layout.maximumWidth: 120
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
                        text: root.row.line
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: AppTheme.bodySmall
                        color: AppTheme.muted
                    }
                }
                // The action area. A running install can be cancelled from its tile.
                FilledButton {
                    visible: root.row.action === "progress"
                    text: "Cancel"
                    fill: "transparent"
                    ink: AppTheme.text
                    leftPadding: 8
                    rightPadding: 8
                    // As high as the progress beside it: the tile keeps its height.
                    implicitHeight: 32
                    Accessible.name: "Cancel installing " + root.row.name
                    onClicked: root.pluginsModel.cancelInstall()
                }
                ColumnLayout {
                    visible: root.row.action === "progress"
                    Layout.preferredWidth: 120
                    spacing: 4
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: root.row.progressLabel
                        textFormat: Text.PlainText
                        font.pixelSize: AppTheme.labelMedium
                        color: AppTheme.text
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        implicitHeight: 4
                        indeterminate: root.row.progressValue < 0
                        value: Math.max(0, root.row.progressValue)
                        Accessible.name: root.row.progressLabel
                    }
                }
                Label {
                    visible: root.row.action === "installed" || root.row.action === "unavailable"
                    text: root.row.action === "installed" ? "Installed" : "Unavailable"
                    textFormat: Text.PlainText
                    font.pixelSize: AppTheme.labelLarge
                    color: AppTheme.muted
                }
                FilledButton {
                    visible: root.row.action === "restore" || root.row.action === "install"
                    text: root.row.action === "restore" ? "Restore" : "Install"
                    onClicked: root.pluginsModel.marketplaceAction(root.row.slug)
                }
            }
        }
    }
}
