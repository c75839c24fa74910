import QtQuick 2.10

// The soft shadow under a raised surface, drawn with plain rounded rectangles
// so that every renderer shows it: Qt Quick's software renderer, which draws
// the window on machines without a graphics processor, leaves shader effects
// out, and with them the style's own shadows and the surfaces that carry them.
//
// Put it inside the surface: it fills it and stands behind it. The rings grow
// a pixel each around a copy of the surface moved down by the drop; where
// they overlap, the shadow is darkest, so it fades out from the surface's
// edge like a blur. The light comes from above: the shadow shows mostly
// below the surface.
Item {
    id: shadow

    // How high the surface stands, as the style counts it (0 for no shadow).
    property int elevation: 2
    property real radius: 2

    readonly property int rings: elevation <= 0 ? 0 : elevation <= 1 ? 2 : elevation <= 2 ? 3 : elevation <= 8 ? 6 : 10
    readonly property real drop: elevation <= 1 ? 1 : elevation <= 2 ? 1.5 : elevation <= 8 ? 3 : 8
    // The darkness just under the surface, where every ring overlaps.
    readonly property real darkness: elevation <= 2 ? 0.22 : 0.28

    anchors.fill: parent
    z: -1

    Repeater {
        model: shadow.rings

        Rectangle {
            x: -index
            y: shadow.drop - index
            width: shadow.width + 2 * index
            height: shadow.height + 2 * index
            radius: shadow.radius + index
            antialiasing: true
            color: Qt.rgba(0, 0, 0, 1 - Math.pow(1 - shadow.darkness, 1 / shadow.rings))
        }
    }
}
