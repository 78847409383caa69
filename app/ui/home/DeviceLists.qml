// The approved and blocked phones in two tabs; names come from phones and are shown as
// plain text, cut with an ellipsis.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavora

Item {
    id: lists
    required property QtObject home

    BusyIndicator {
        anchors.centerIn: parent
        visible: !lists.home.devicesLoaded
        running: visible
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        visible: lists.home.devicesLoaded

        Label {
            text: "Devices"
            textFormat: Text.PlainText
            font.pixelSize: AppTheme.titleMedium
            font.bold: true
            color: AppTheme.text
            Accessible.role: Accessible.Heading
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: tabs.implicitHeight + 2
            radius: AppTheme.cardRadius
            color: "transparent"
            border.width: AppTheme.outlineWidth
            border.color: AppTheme.outline
            clip: true
            TabBar {
                id: tabs
                objectName: "deviceTabs"
                anchors.fill: parent
                anchors.margins: 1
                background: Rectangle { color: "transparent" }
                AppTab { text: "Approved" }
                AppTab { text: "Blocked" }
            }
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            Repeater {
                model: [
                    { devices: lists.home.approved, icon: "check", ink: "#34C759", tile: "#163528",
                      action: "block", actionInk: AppTheme.error, tip: "Block",
                      empty: "No approved devices yet" },
                    { devices: lists.home.blocked, icon: "block", ink: AppTheme.error, tile: "#472525",
                      action: "checkOutline", actionInk: "#34C759", tip: "Approve",
                      empty: "No blocked devices" }
                ]
                Item {
                    id: tab
                    required property var modelData
                    required property int index
                    Label {
                        anchors.centerIn: parent
                        visible: tab.modelData.devices.length === 0
                        text: tab.modelData.empty
                        textFormat: Text.PlainText
                        color: AppTheme.muted
                        font.pixelSize: AppTheme.bodyMedium
                    }
                    ListView {
                        anchors.fill: parent
                        clip: true
                        spacing: 12
                        model: tab.modelData.devices
                        delegate: Rectangle {
                            id: tile
                            required property var modelData
                            width: ListView.view.width
                            implicitHeight: 64
                            radius: AppTheme.cardRadius
                            color: AppTheme.surface
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 12
                                anchors.rightMargin: 8
                                spacing: 12
                                Rectangle {
                                    implicitWidth: 40
                                    implicitHeight: 40
                                    radius: 10
                                    color: tab.modelData.tile
                                    HomeIcon {
                                        anchors.centerIn: parent
                                        kind: tab.modelData.icon
                                        color: tab.modelData.ink
                                        size: 20
                                    }
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        objectName: "deviceName"
                                        Layout.fillWidth: true
                                        text: tile.modelData.deviceName
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        font.pixelSize: AppTheme.bodyLarge
                                        color: AppTheme.text
                                    }
                                    Label {
                                        Layout.fillWidth: true
                                        text: tile.modelData.deviceId
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        font.family: "monospace"
                                        font.pixelSize: AppTheme.bodySmall
                                        color: AppTheme.muted
                                    }
                                }
                                IconToolButton {
                                    tip: tab.modelData.tip
                                    Accessible.name: tab.modelData.tip + " " + tile.modelData.deviceName
                                    contentItem: Item {
                                        implicitWidth: 24
                                        implicitHeight: 24
                                        HomeIcon {
                                            anchors.centerIn: parent
                                            kind: tab.modelData.action
                                            color: tab.modelData.actionInk
                                            size: 22
                                        }
                                    }
                                    onClicked: tab.index === 0
                                        ? lists.home.block(tile.modelData.deviceId)
                                        : lists.home.unblock(tile.modelData.deviceId)
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
