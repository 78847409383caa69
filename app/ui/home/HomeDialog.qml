// The home screen's modal dialogs: raised surface, radius 12, a title as written, body
// that scrolls when the window is too low, actions at the end. Escape and a click
// outside do nothing: the view-model alone opens and closes them.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kavora

Dialog {
    id: dialog
    property string heading
    property int bodyWidth: 420
    default property alias body: bodyColumn.data
    property alias actions: actionRow.data

    // The title names the dialog for a screen reader; the header below draws it.
    title: heading
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    padding: 24
    topPadding: 20
    font.capitalization: Font.MixedCase
    Material.background: AppTheme.surface
    Material.foreground: AppTheme.text
    // The dark dimming of the other windows' dialogs, not Material's light one.
    Overlay.modal: Rectangle { color: "#99000000" }
    width: Math.min(bodyWidth + leftPadding + rightPadding,
                    (parent ? parent.width : 800) - 32)

    background: Rectangle {
        color: AppTheme.surface
        radius: AppTheme.dialogRadius
        border.width: AppTheme.outlineWidth
        border.color: AppTheme.outline
    }
    header: Label {
        text: dialog.heading
        textFormat: Text.PlainText
        elide: Text.ElideRight
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        font.pixelSize: AppTheme.headlineMedium
        color: AppTheme.text
        Accessible.role: Accessible.Heading
    }
    contentItem: ScrollView {
        id: scroller
        clip: true
        contentWidth: availableWidth
        contentHeight: bodyColumn.implicitHeight
        // Scrolls once the dialog would not fit in the window.
        implicitHeight: Math.min(contentHeight,
                                 (dialog.parent ? dialog.parent.height : 600) - 16 -
                                 dialog.topPadding - dialog.bottomPadding -
                                 dialog.implicitHeaderHeight - dialog.implicitFooterHeight)
        ColumnLayout {
            id: bodyColumn
            width: scroller.availableWidth
            spacing: 12
        }
    }
    footer: Item {
        implicitHeight: actionRow.implicitHeight + 16
        RowLayout {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
        }
    }
}
