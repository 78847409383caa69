// The frame shared by all three windows: Material dark with the app's colours.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kavora

ApplicationWindow {
    id: window
    required property QtObject viewModel
    property alias message: toast

    visible: false
    title: viewModel.title
    color: AppTheme.background
    Material.theme: Material.Dark
    Material.accent: AppTheme.accent
    Material.primary: AppTheme.background
    Material.background: AppTheme.background
    Material.foreground: AppTheme.text
    font.capitalization: Font.MixedCase

    TransientMessage {
        id: toast
        z: 10
    }
    Connections {
        target: window.viewModel
        function onTransientMessage(text) { toast.show(text) }
    }
}
