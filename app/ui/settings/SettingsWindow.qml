// The settings window: four cards over the settings view-model. Every control shows the
// stored settings and forwards the user's change; the view-model decides and saves.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

ThemedWindow {
    id: window
    readonly property QtObject settings: settingsViewModel

    width: 620
    height: 760

    header: AppBar {
        title: "Settings"
        IconToolButton {
            objectName: "closeButton"
            iconName: "close"
            tip: "Close"
            onClicked: window.close()
        }
    }

    // Keeps the control that has the keyboard focus in view while tabbing.
    function reveal(item) {
        if (!item || !flick.contentItem || !item.visible) return
        let p = item.parent
        while (p && p !== flick.contentItem) p = p.parent
        if (!p) return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + item.height
        if (top - 16 < flick.contentY) {
            flick.contentY = Math.max(0, top - 16)
        } else if (bottom + 16 > flick.contentY + flick.height) {
            flick.contentY = Math.min(flick.contentHeight - flick.height, bottom + 16 - flick.height)
        }
    }
    onActiveFocusItemChanged: reveal(activeFocusItem)

    BusyIndicator {
        anchors.centerIn: parent
        visible: window.settings.loading
        running: visible
        Accessible.name: "Loading"
    }

    Flickable {
        id: flick
        objectName: "settingsScroll"
        anchors.fill: parent
        visible: !window.settings.loading
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        // Scrolled with the wheel or by moving the focus: no Tab stop of its own.
        ScrollBar.vertical: ScrollBar {
            policy: ScrollBar.AsNeeded
            Accessible.name: "Scroll settings"
            Accessible.focusable: false
        }

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: flick.width - 48
            spacing: 16

            SettingsSection {
                objectName: "performanceCard"
                Layout.fillWidth: true
                iconName: "speed"
                title: "Performance"
                subtitle: "Tune responsiveness and background work."

                SettingsModeSelector {
                    advanced: window.settings.advanced
                    onChosen: (advanced) => window.settings.chooseMode(advanced)
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    visible: !window.settings.advanced
                    spacing: 6
                    Label {
                        text: "Polling preset"
                        textFormat: Text.PlainText
                        font.pixelSize: AppTheme.labelLarge
                        color: AppTheme.text
                    }
                    ComboBox {
                        id: preset
                        objectName: "presetMenu"
                        Layout.fillWidth: true
                        model: window.settings.presetNames
                        currentIndex: window.settings.presetIndex
                        focusPolicy: Qt.StrongFocus
                        font.pixelSize: AppTheme.bodyLarge
                        font.capitalization: Font.MixedCase
                        Material.background: AppTheme.surfaceLow
                        Material.foreground: AppTheme.text
                        Accessible.name: "Polling preset"
                        Accessible.onPressAction: popup.open()
                        onActivated: (index) => window.settings.choosePreset(index)
                        background: Rectangle {
                            implicitHeight: 44
                            radius: 8
                            color: AppTheme.surfaceLow
                            border.width: preset.visualFocus ? 2 : AppTheme.outlineWidth
                            border.color: preset.visualFocus ? AppTheme.accent : AppTheme.outline
                        }
                        // The list opens under the field, whole and opaque (Material draws its
                        // background as a layer, which the software renderer leaves out, and
                        // places it over the field), the window's margins permitting.
                        popup: Popup {
                            y: preset.height + 4
                            width: preset.width
                            implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
                            padding: 4
                            margins: 8
                            // The field comes into view first, so the list opens under it.
                            onAboutToShow: window.reveal(preset)
                            contentItem: ListView {
                                clip: true
                                implicitHeight: contentHeight
                                model: preset.popup.visible ? preset.delegateModel : null
                                currentIndex: preset.highlightedIndex
                                boundsBehavior: Flickable.StopAtBounds
                            }
                            background: Rectangle {
                                radius: 8
                                color: AppTheme.surface
                                border.width: AppTheme.outlineWidth
                                border.color: AppTheme.outline
                            }
                        }
                        // The list in the theme's colours: the highlighted item white on the
                        // label-bearing accent, the chosen one bold.
                        delegate: MenuItem {
                            required property int index
                            required property string modelData
                            width: ListView.view.width
                            text: modelData
                            font.pixelSize: AppTheme.bodyLarge
                            font.bold: preset.currentIndex === index
                            font.capitalization: Font.MixedCase
                            highlighted: preset.highlightedIndex === index
                            hoverEnabled: preset.hoverEnabled
                            contentItem: Text {
                                text: parent.text
                                textFormat: Text.PlainText
                                font: parent.font
                                color: parent.highlighted ? AppTheme.onAccent : AppTheme.text
                                verticalAlignment: Text.AlignVCenter
                            }
                            background: Rectangle {
                                implicitHeight: 44
                                color: parent.highlighted ? AppTheme.accentFill : "transparent"
                            }
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    visible: window.settings.advanced
                    spacing: 12
                    Repeater {
                        model: [
                            { label: "High (ms)", hint: "50–2000 ms", key: "highText" },
                            { label: "Normal (ms)", hint: "100–10000 ms", key: "normalText" },
                            { label: "Low (ms)", hint: "1000–60000 ms", key: "lowText" }
                        ]
                        SettingsField {
                            required property var modelData
                            objectName: modelData.key
                            Layout.fillWidth: true
                            label: modelData.label
                            hint: modelData.hint
                            text: window.settings[modelData.key]
                            onEdited: (text) => window.settings[modelData.key] = text
                            onSubmitted: window.settings.applyFields()
                        }
                    }
                    Label {
                        objectName: "effectiveLine"
                        Layout.fillWidth: true
                        text: window.settings.effectiveText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: AppTheme.bodyMedium
                        color: AppTheme.text
                    }
                }

                // The screen's one error line, whatever control failed (the log folder's
                // failure too, from the foot of the window): each failure brings it into
                // view, and it is an alert, which a screen reader announces (a plain item:
                // a Label would insist on being static text).
                Item {
                    id: errorLine
                    objectName: "errorLine"
                    Layout.fillWidth: true
                    visible: window.settings.error.length > 0
                    implicitHeight: errorText.implicitHeight
                    readonly property string text: window.settings.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: window.settings.error
                    property bool revealing: false
                    // Once laid out: the line may have only just appeared.
                    function revealWhenPlaced() {
                        if (!revealing || !visible || height <= 0) return
                        revealing = false
                        window.reveal(errorLine)
                    }
                    onHeightChanged: revealWhenPlaced()
                    onYChanged: revealWhenPlaced()
                    Connections {
                        target: window.settings
                        function onFailureShown() {
                            errorLine.revealing = true
                            Qt.callLater(errorLine.revealWhenPlaced)
                        }
                    }
                    Label {
                        id: errorText
                        width: parent.width
                        text: window.settings.error
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: AppTheme.bodyMedium
                        color: AppTheme.error
                        Accessible.ignored: true
                    }
                }

                SettingsOutlinedButton {
                    text: "Reset polling settings"
                    onClicked: window.settings.resetPolling()
                }
            }

            SettingsSection {
                objectName: "startupCard"
                Layout.fillWidth: true
                iconName: "power_settings_new"
                title: "Startup & behavior"
                subtitle: window.settings.startupLine

                SettingsToggle {
                    objectName: "launchAtLogin"
                    label: "Open Kavora at startup"
                    checked: window.settings.launchAtLogin
                    enabled: !window.settings.saving
                    onChanged: (on) => window.settings.changeLaunchAtLogin(on)
                }
                SettingsToggle {
                    objectName: "startOnLaunch"
                    label: "Start service automatically"
                    detail: "Applies the next time Kavora opens. Use Start or Stop to change the running service."
                    checked: window.settings.startOnLaunch
                    enabled: !window.settings.saving
                    onChanged: (on) => window.settings.changeStartOnLaunch(on)
                }
                SettingsToggle {
                    objectName: "minimizeToTray"
                    label: "Minimize to tray"
                    detail: window.settings.minimizeToTrayDetail
                    checked: window.settings.minimizeToTray
                    enabled: !window.settings.saving
                    onChanged: (on) => window.settings.changeMinimizeToTray(on)
                }
                SettingsToggle {
                    objectName: "notifications"
                    label: "Desktop notifications"
                    checked: window.settings.notifications
                    enabled: !window.settings.saving
                    onChanged: (on) => window.settings.changeNotifications(on)
                }
                SettingsToggle {
                    objectName: "saveLogsToFile"
                    label: "Save logs to file"
                    detail: "Save service and error diagnostics in kavora.log."
                    checked: window.settings.saveLogsToFile
                    enabled: !window.settings.saving
                    onChanged: (on) => window.settings.changeSaveLogsToFile(on)
                }
            }

            SettingsSection {
                objectName: "controlsCard"
                Layout.fillWidth: true
                iconName: "tune"
                title: "Controls & network"
                subtitle: "Adjust pointer behavior and local discovery."

                // The value stands beside the title, not only in the bubble while dragging.
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: "Mouse sensitivity"
                        textFormat: Text.PlainText
                        font.pixelSize: AppTheme.bodyLarge
                        color: AppTheme.text
                    }
                    Label {
                        objectName: "sensitivityValue"
                        text: window.settings.sensitivityLabel(sensitivity.value)
                        textFormat: Text.PlainText
                        font.pixelSize: AppTheme.bodyLarge
                        font.bold: true
                        color: AppTheme.text
                        Accessible.ignored: true
                    }
                }
                Slider {
                    id: sensitivity
                    objectName: "sensitivitySlider"
                    Layout.fillWidth: true
                    from: 0.25
                    to: 3.0
                    stepSize: 0.25
                    snapMode: Slider.SnapAlways
                    value: window.settings.mouseSensitivity
                    focusPolicy: Qt.StrongFocus
                    Material.accent: AppTheme.accent
                    Accessible.name: "Mouse sensitivity"
                    onMoved: window.settings.changeMouseSensitivity(value)

                    // The focus ring of the other controls (Material's halo hardly shows).
                    Rectangle {
                        anchors.fill: parent
                        radius: 8
                        color: "transparent"
                        visible: sensitivity.visualFocus
                        border.width: 2
                        border.color: AppTheme.text
                    }

                    ToolTip {
                        id: valueBubble
                        parent: sensitivity.handle
                        visible: sensitivity.pressed
                        text: window.settings.sensitivityLabel(sensitivity.value)
                        font.pixelSize: AppTheme.labelLarge
                        contentItem: Text {
                            text: valueBubble.text
                            textFormat: Text.PlainText
                            font: valueBubble.font
                            color: AppTheme.onAccent
                        }
                        background: Rectangle {
                            radius: AppTheme.messageRadius
                            color: AppTheme.accentFill
                        }
                    }
                }

                SettingsField {
                    objectName: "portField"
                    Layout.fillWidth: true
                    label: "Connection port"
                    hint: "1024–65535; applied after restarting the service"
                    text: window.settings.portText
                    onEdited: (text) => window.settings.portText = text
                    onSubmitted: window.settings.applyPort()
                }

                SettingsOutlinedButton {
                    text: "Reset all settings"
                    ink: AppTheme.error
                    onClicked: resetDialog.open()
                }
            }

            SettingsSection {
                objectName: "diagnosticsCard"
                Layout.fillWidth: true
                iconName: "troubleshoot"
                title: "Diagnostics"
                subtitle: "Inspect scheduler activity and troubleshoot the helper."

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label {
                            text: "Polling diagnostics"
                            textFormat: Text.PlainText
                            font.pixelSize: AppTheme.bodyLarge
                            color: AppTheme.text
                        }
                        Label {
                            objectName: "diagnosticsText"
                            Layout.fillWidth: true
                            text: window.settings.diagnosticsText
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: AppTheme.bodySmall
                            color: AppTheme.muted
                        }
                    }
                    SettingsOutlinedButton {
                        Layout.alignment: Qt.AlignTop
                        text: "Refresh diagnostics"
                        onClicked: window.settings.refreshDiagnostics()
                    }
                }

                // A button rather than a list row, so that a screen reader can press it.
                AbstractButton {
                    id: openLogs
                    objectName: "openLogFolder"
                    Layout.fillWidth: true
                    padding: 0
                    topPadding: 8
                    bottomPadding: 8
                    focusPolicy: Qt.StrongFocus
                    hoverEnabled: true
                    text: "Open log folder"
                    Accessible.name: text
                    Accessible.description: "View Kavora host and plugin log files."
                    onClicked: window.settings.openLogFolder()
                    Keys.onReturnPressed: clicked()
                    PressAction { control: openLogs }
                    Keys.onEnterPressed: clicked()
                    background: Rectangle {
                        radius: 8
                        color: openLogs.down || openLogs.hovered ? AppTheme.surfaceLow : "transparent"
                        border.width: openLogs.visualFocus ? 2 : 0
                        border.color: AppTheme.accent
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                text: "Open log folder"
                                textFormat: Text.PlainText
                                font.pixelSize: AppTheme.bodyLarge
                                color: AppTheme.text
                            }
                            Label {
                                Layout.fillWidth: true
                                text: "View Kavora host and plugin log files."
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: AppTheme.bodySmall
                                color: AppTheme.muted
                            }
                        }
                        AppIcon {
                            Layout.rightMargin: 8
                            name: "chevron_right"
                            color: AppTheme.muted
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: resetDialog
        objectName: "resetDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        // Escape cancels; a click outside a modal dialog does nothing.
        closePolicy: Popup.CloseOnEscape
        width: Math.min(360, window.width - 48)
        padding: 0
        topPadding: 16
        title: "Reset all settings?"
        Overlay.modal: Rectangle { color: "#99000000" }
        background: Rectangle {
            radius: AppTheme.dialogRadius
            color: AppTheme.surface
        }
        header: Label {
            text: "Reset all settings?"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            padding: 24
            bottomPadding: 0
            font.pixelSize: AppTheme.headlineMedium
            color: AppTheme.text
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            SettingsTextButton {
                id: cancelButton
                objectName: "resetCancel"
                Layout.bottomMargin: 16
                text: "Cancel"
                onClicked: resetDialog.reject()
            }
            SettingsTextButton {
                objectName: "resetConfirm"
                Layout.bottomMargin: 16
                Layout.rightMargin: 16
                text: "Reset"
                ink: AppTheme.error
                onClicked: resetDialog.accept()
            }
        }
        onAccepted: window.settings.resetAll()
        onOpened: cancelButton.forceActiveFocus()
    }
}
