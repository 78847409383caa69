// The home screen's modal dialogs: raised surface, radius 12, a title as written, body
// that scrolls when the window is too low (keeping the focused control in view), actions
// at the end. Escape and a click outside do nothing: the view-model alone opens and
// closes them.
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
    // Over the whole window, top bar included: the room it has is the window's height.
    parent: Overlay.overlay
    anchors.centerIn: parent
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
    // Brings `item` of the body whole into view (the focused control, a failure).
    function reveal(item) {
        const flick = scroller.contentItem
        let p = item ? item.parent : null
        while (p && p !== flick.contentItem) p = p.parent
        if (!p || !item.visible) return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + item.height
        if (top < flick.contentY) {
            flick.contentY = Math.max(0, top)
        } else if (bottom > flick.contentY + flick.height) {
            flick.contentY = Math.min(Math.max(0, flick.contentHeight - flick.height),
                                      bottom - flick.height)
        }
    }
    Connections {
        target: scroller.Window.window
        function onActiveFocusItemChanged() {
            if (dialog.visible) dialog.reveal(scroller.Window.window.activeFocusItem)
        }
    }

    contentItem: ScrollView {
        id: scroller
        clip: true
        contentWidth: availableWidth
        contentHeight: bodyColumn.implicitHeight
        // Scrolls once the dialog would not fit in the window, and then says so with its
        // scroll bar: a line cut at the edge is seen to go on.
        // (Measured against the room, not the laid-out height, which lags behind while the
        // dialog opens and would flash the bar.)
        readonly property real room: (dialog.parent ? dialog.parent.height : 600) - 16 -
                                     dialog.topPadding - dialog.bottomPadding -
                                     dialog.implicitHeaderHeight - dialog.implicitFooterHeight
        implicitHeight: Math.min(contentHeight, room)
        ScrollBar.vertical.policy: contentHeight > room + 1 ? ScrollBar.AlwaysOn
                                                            : ScrollBar.AsNeeded
        ColumnLayout {
            id: bodyColumn
            width: scroller.availableWidth
            spacing: 12
        }
    }
    footer: Item {
        id: footerItem
        implicitHeight: actionRow.implicitHeight + 16
        // Tab follows the screen: the actions after the body. The dialog puts the footer
        // first among its children, which Tab follows, so it is added again, last.
        Component.onCompleted: {
            const holder = parent
            if (holder) {
                parent = null
                parent = holder
            }
        }
        RowLayout {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
        }
    }
}
