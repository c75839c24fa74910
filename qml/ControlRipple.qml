import QtQuick 2.10
import QtQuick.Controls.Material.impl 2.12

// A control's ripple, as the style's Ripple takes it, drawn alike by every
// renderer. Qt Quick's software renderer, which draws the window on machines
// without a graphics processor, gets the style's ripple wrong: its fill never
// shows (a hovered, focused or pressed control looks idle) and the wave of a
// press lands as a grey disc at the window's top-left corner. There plain
// rounded rectangles of the ripple's colour stand in for it, in its shape.
Item {
    id: ripple

    property bool pressed: false
    property bool active: false
    property color color: "transparent"
    property real clipRadius: 0
    property Item anchor: null

    readonly property bool plain: GraphicsInfo.api === GraphicsInfo.Software

    Ripple {
        anchors.fill: parent
        visible: !ripple.plain
        clipRadius: ripple.clipRadius
        pressed: ripple.pressed
        active: ripple.active
        anchor: ripple.anchor
        color: ripple.color
    }

    // Where the style's ripple draws its fill.
    Item {
        id: shape

        readonly property bool round: ripple.clipRadius <= 0
        readonly property real diagonal: Math.sqrt(ripple.width * ripple.width + ripple.height * ripple.height)

        visible: ripple.plain
        x: round ? Math.round((ripple.width - diagonal) / 2) : 0
        y: round ? Math.round((ripple.height - diagonal) / 2) : 0
        width: round ? diagonal : ripple.width
        height: round ? diagonal : ripple.height

        // While the control is active, and over it while it is pressed; the
        // style's timing, quick in, slower out.
        Rectangle {
            anchors.fill: parent
            radius: shape.round ? shape.diagonal / 2 : ripple.clipRadius
            antialiasing: true
            color: ripple.color
            opacity: ripple.active ? 1 : 0
            Behavior on opacity {
                NumberAnimation {
                    duration: ripple.active ? 120 : 333
                }
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: shape.round ? shape.diagonal / 2 : ripple.clipRadius
            antialiasing: true
            color: ripple.color
            opacity: ripple.pressed ? 1 : 0
            Behavior on opacity {
                NumberAnimation {
                    duration: ripple.pressed ? 120 : 333
                }
            }
        }
    }
}
