// Carries out a screen reader's press action on the button `control` as a click, when it is
// enabled: Qt Quick 6.4 reports a press action but carries it out only with a handler.
import QtQuick

Connections {
    required property Item control

    target: control.Accessible
    function onPressAction() {
        if (control.enabled) control.clicked()
    }
}
