// One icon of the bundled set in one colour (the theme's, unless given), drawn at its
// size for sharp edges. Decorative: the control around it carries the name.
import QtQuick
import Kavora

Image {
    id: icon
    property string name
    property color color: AppTheme.text
    property int size: 24

    // "#aarrggbb" when translucent, "#rrggbb" otherwise; '#' would end the address.
    source: name.length > 0 ? "image://icon/" + name + "/" + String(color).substring(1) : ""
    sourceSize: Qt.size(size, size)
    fillMode: Image.PreserveAspectFit
    smooth: true
    cache: true
    Accessible.ignored: true
}
