// The home screen's icons drawn from shapes (no icon font is needed): a filled or
// outlined check circle, radio waves, an empty circle, a block sign, stop and play.
import QtQuick
import Kavora

Item {
    id: icon
    property string kind: "circle"
    property color color: AppTheme.text
    property int size: 22

    implicitWidth: size
    implicitHeight: size

    Rectangle {  // ring or disc
        visible: icon.kind !== "stop" && icon.kind !== "play" && icon.kind !== "waves"
        anchors.fill: parent
        radius: width / 2
        color: icon.kind === "check" ? icon.color : "transparent"
        border.width: icon.kind === "check" ? 0 : 2
        border.color: icon.color
    }
    Text {
        visible: icon.kind === "check" || icon.kind === "checkOutline"
        anchors.centerIn: parent
        text: "\u2713"
        textFormat: Text.PlainText
        font.pixelSize: icon.size * 0.7
        font.bold: true
        color: icon.kind === "check" ? "#000000" : icon.color
        opacity: icon.kind === "check" ? 0.55 : 1.0
    }
    Rectangle {  // the bar of the block sign
        visible: icon.kind === "block"
        anchors.centerIn: parent
        width: icon.size * 0.8
        height: 2
        rotation: -45
        color: icon.color
    }
    Item {  // tethering: a dot with two rings around it
        visible: icon.kind === "waves"
        anchors.fill: parent
        Rectangle {
            anchors.centerIn: parent
            width: icon.size * 0.28; height: width; radius: width / 2
            color: icon.color
        }
        Rectangle {
            anchors.centerIn: parent
            width: icon.size * 0.62; height: width; radius: width / 2
            color: "transparent"; border.width: 2; border.color: icon.color
        }
        Rectangle {
            anchors.centerIn: parent
            width: icon.size; height: width; radius: width / 2
            color: "transparent"; border.width: 2; border.color: icon.color
            opacity: 0.6
        }
    }
    Rectangle {
        visible: icon.kind === "stop"
        anchors.centerIn: parent
        width: icon.size * 0.6; height: width; radius: 2
        color: icon.color
    }
    Text {
        visible: icon.kind === "play"
        anchors.centerIn: parent
        text: "\u25B6"
        textFormat: Text.PlainText
        font.pixelSize: icon.size * 0.75
        color: icon.color
    }
}
