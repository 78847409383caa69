// The home screen's icons by their role: a filled or outlined check circle, radio waves
// (tethering), an empty circle, a block sign, stop and play.
import QtQuick
import Kavora

AppIcon {
    property string kind: "circle"

    name: ({
        "check": "check_circle-fill",
        "checkOutline": "check_circle",
        "waves": "wifi_tethering",
        "circle": "radio_button_unchecked",
        "block": "block",
        "stop": "stop-fill",
        "play": "play_arrow-fill"
    })[kind] || ""
    size: 22
}
