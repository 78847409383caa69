// A plugin dialog as the model describes it: title, blocks of text in their tones, rows
// (diagnostics) and buttons. Modal; a click outside does nothing, Escape declines.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

Dialog {
    id: dialog
    property int dialogId
    property var layout
    property QtObject pluginsModel
    property bool answered: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    title: layout.title
    width: layout.width + leftPadding + rightPadding
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 24
    Material.background: AppTheme.surface
    font.capitalization: Font.MixedCase
    Component.onCompleted: open()
    // The button the model names (Cancel, where there is one) takes the keyboard focus:
    // a stray Return never agrees.
    onOpened: {
        const wanted = dialog.layout.focusButton || 0
        let seen = 0
        for (let i = 0; i < buttonRow.children.length; ++i) {
            if (!(buttonRow.children[i] instanceof Button)) continue
            if (seen++ === wanted) {
                buttonRow.children[i].forceActiveFocus()
                break
            }
        }
    }
    onClosed: {
        if (!answered) pluginsModel.dialogDismissed(dialogId)
        destroy()
    }

    Connections {
        target: dialog.pluginsModel
        function onDialogClosed(id) {
            if (id !== dialog.dialogId) return
            dialog.answered = true
            dialog.close()
        }
    }

    background: Rectangle {
        color: AppTheme.surface
        radius: AppTheme.dialogRadius
    }
    Overlay.modal: Rectangle { color: "#99000000" }

    header: Label {
        text: dialog.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        padding: 24
        bottomPadding: 0
        font.pixelSize: AppTheme.headlineMedium
        color: AppTheme.text
        Accessible.role: Accessible.Heading
    }

    contentItem: ScrollView {
        implicitWidth: dialog.layout.width
        implicitHeight: Math.min(content.implicitHeight, 420)
        contentWidth: availableWidth
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 6
            Repeater {
                model: dialog.layout.blocks
                // A package's line and the access it gets are one line each; the access
                // sits indented on a panel of its own, apart from the package's texts.
                delegate: Label {
                    readonly property bool packageLine: modelData.tone === "package"
                    readonly property bool permission: modelData.tone === "permission"
                    Layout.fillWidth: true
                    Layout.topMargin: index > 0 && (modelData.tone === "errorHeading"
                                                    || modelData.tone === "warningHeading"
                                                    || modelData.tone === "body"
                                                    || packageLine) ? 10 : 0
                    Layout.leftMargin: permission ? 12 : 0
                    leftPadding: permission ? 12 : 0
                    rightPadding: permission ? 8 : 0
                    topPadding: permission ? 4 : 0
                    bottomPadding: permission ? 4 : 0
                    text: modelData.text
                    textFormat: Text.PlainText
                    // The package line may wrap (its name is cut before it gets here), so
                    // the real version at its end always shows.
                    wrapMode: permission ? Text.NoWrap : Text.Wrap
                    elide: permission ? Text.ElideRight : Text.ElideNone
                    maximumLineCount: permission ? 1 : 1000
                    font.pixelSize: packageLine ? AppTheme.titleMedium : AppTheme.bodyMedium
                    font.bold: modelData.tone === "errorHeading" || modelData.tone === "warningHeading"
                    color: modelData.tone.startsWith("error") ? AppTheme.error
                         : modelData.tone.startsWith("warning") ? AppTheme.warning : AppTheme.text
                    background: Rectangle {
                        visible: parent.permission
                        color: AppTheme.surfaceLow
                        Rectangle {
                            width: 3
                            height: parent.height
                            color: AppTheme.accent
                        }
                    }
                }
            }
            Repeater {
                model: dialog.layout.rows || []
                delegate: ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: modelData.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: AppTheme.titleMedium
                        color: AppTheme.text
                    }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.line
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: AppTheme.bodySmall
                        color: AppTheme.muted
                    }
                }
            }
        }
    }

    footer: Item {
        implicitHeight: buttonRow.implicitHeight + 32
        RowLayout {
            id: buttonRow
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Repeater {
                model: dialog.layout.buttons
                delegate: FilledButton {
                    text: modelData.label
                    fill: modelData.style === "filled" ? AppTheme.accentFill : "transparent"
                    ink: modelData.style === "danger" ? AppTheme.error
                       : modelData.style === "filled" ? AppTheme.onAccent : AppTheme.accent
                    onClicked: dialog.pluginsModel.dialogButton(dialog.dialogId, index)
                }
            }
        }
    }
}
