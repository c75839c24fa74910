import QtQuick 2.10

// A raised surface of the style: a rounded rectangle over its shadow, drawn
// alike by every renderer (see Shadow).
Rectangle {
    property alias elevation: shadow.elevation

    radius: 2

    Shadow {
        id: shadow
        radius: parent.radius
    }
}
