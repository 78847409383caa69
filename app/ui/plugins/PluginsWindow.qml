// The plugins window: toolbar, the "Marketplace" and "Installed" tabs and the plugin
// dialogs. Everything shown comes from `pluginsModel`; presses go back to it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

ThemedWindow {
    id: window
    width: 800
    height: 700

    readonly property var model: pluginsModel

    Component.onCompleted: model.reload()

    Connections {
        target: window.model
        function onTransientMessage(text) { window.message.show(text) }
        function onDialogRequested(dialog, layout) {
            dialogComponent.createObject(window.contentItem, { dialogId: dialog, layout: layout })
        }
    }

    Component {
        id: dialogComponent
        PluginDialog { pluginsModel: window.model }
    }

    header: ColumnLayout {
        spacing: 0
        AppBar {
            Layout.fillWidth: true
            title: "Plugins"
            IconToolButton {
                iconName: "monitoring"
                tip: "Polling diagnostics"
                onClicked: window.model.showDiagnostics()
            }
            IconToolButton {
                iconName: "restart_alt"
                tip: "Reload running plugins"
                onClicked: window.model.reloadRunningPlugins()
            }
            IconToolButton {
                iconName: "refresh"
                tip: "Refresh"
                enabled: window.model.refreshEnabled
                onClicked: window.model.reload()
            }
            IconToolButton {
                iconName: "folder_open"
                tip: "Open plugins folder"
                onClicked: window.model.openFolder()
            }
            IconToolButton {
                iconName: "close"
                tip: "Close"
                onClicked: window.close()
            }
        }
        TabBar {
            id: tabs
            objectName: "pluginTabs"
            Layout.fillWidth: true
            currentIndex: 0
            background: Rectangle { color: AppTheme.background }
            // Material's ripple needs a mask that the software renderer leaves out, and the
            // focused tab's ripple then spreads as a disc over the window: a plain highlight.
            AppTab {
                id: marketTab
                text: "Marketplace"
                background: Rectangle { implicitHeight: 48; color: marketTab.visualFocus ? AppTheme.surface : "transparent" }
            }
            AppTab {
                id: installedTab
                text: "Installed"
                background: Rectangle { implicitHeight: 48; color: installedTab.visualFocus ? AppTheme.surface : "transparent" }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            height: AppTheme.outlineWidth
            color: AppTheme.outline
        }
    }

    StackLayout {
        anchors.fill: parent
        anchors.margins: 24
        currentIndex: tabs.currentIndex

        // Marketplace
        Item {
            BusyIndicator {
                anchors.centerIn: parent
                visible: window.model.marketplaceState === "loading"
                running: visible
                Accessible.name: "Loading"
            }
            ColumnLayout {
                anchors.centerIn: parent
                width: Math.min(parent.width, 420)
                visible: window.model.marketplaceState === "error"
                spacing: 12
                Label {
                    Layout.fillWidth: true
                    text: "Could not load marketplace."
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: AppTheme.titleMedium
                    color: AppTheme.text
                }
                Label {
                    Layout.fillWidth: true
                    text: window.model.catalogError
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    maximumLineCount: 6
                    elide: Text.ElideRight
                    color: AppTheme.muted
                    font.pixelSize: AppTheme.bodyMedium
                }
                FilledButton {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Retry"
                    onClicked: window.model.reloadCatalog()
                }
            }
            // Tiles are made as they scroll into view: a catalogue of thousands of entries
            // costs the tiles on screen, not one per entry.
            ListView {
                id: marketList
                objectName: "marketplaceList"
                anchors.fill: parent
                visible: window.model.marketplaceState === "list"
                clip: true
                spacing: 8
                boundsBehavior: Flickable.StopAtBounds
                model: window.model.marketplaceList
                ScrollBar.vertical: ScrollBar {}
                delegate: MarketplaceTile {
                    width: marketList.width
                    row: model.row
                    pluginsModel: window.model
                }
            }
        }

        // Installed
        ColumnLayout {
            spacing: 16
            CardButton {
                id: addCard
                objectName: "addFromFile"
                Layout.fillWidth: true
                text: addTitle.text
                detail: "Install a local .deckPlugin package."
                // While a file is being checked the card does not react.
                onClicked: if (!window.model.adding) window.model.addPlugin()
                contentItem: RowLayout {
                    spacing: 16
                    Item {
                        implicitWidth: 32
                        implicitHeight: 32
                        AppIcon {
                            anchors.centerIn: parent
                            visible: !window.model.adding
                            name: "add"
                            size: 28
                            color: AppTheme.accent
                        }
                        BusyIndicator {
                            anchors.fill: parent
                            visible: window.model.adding
                            running: visible
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            id: addTitle
                            Layout.fillWidth: true
                            text: window.model.adding ? "Checking plugin\u2026" : "Add from file"
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: AppTheme.titleMedium
                            color: AppTheme.text
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "Install a local .deckPlugin package."
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: AppTheme.bodyMedium
                            color: AppTheme.muted
                        }
                    }
                }
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: window.model.installedLoading
                    running: visible
                    Accessible.name: "Loading"
                }
                ScrollView {
                    anchors.fill: parent
                    visible: !window.model.installedLoading
                    contentWidth: availableWidth
                    ColumnLayout {
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: window.model.installedRows
                            delegate: PluginTile {
                                Layout.fillWidth: true
                                row: modelData
                                pluginsModel: window.model
                            }
                        }
                    }
                }
            }
        }
    }
}
