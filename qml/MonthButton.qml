import QtQuick 2.10
import QtQuick.Controls 2.3
import QtQuick.Controls.Material 2.1

// One of the calendar's arrows to the month before or after: the style's tool
// button in white on the navigation bar, with a ripple every renderer draws
// (see ControlRipple). The keys move through the days, not to the arrows.
ToolButton {
    id: control

    font.pixelSize: 24
    Material.foreground: "white"
    focusPolicy: Qt.NoFocus

    background: ControlRipple {
        readonly property bool square: control.contentItem.width <= control.contentItem.height

        implicitWidth: control.Material.touchTarget
        implicitHeight: control.Material.touchTarget
        x: (parent.width - width) / 2
        y: (parent.height - height) / 2
        clip: !square
        width: square ? parent.height / 2 : parent.width
        height: square ? parent.height / 2 : parent.height
        pressed: control.pressed
        anchor: control
        active: control.enabled && (control.down || control.visualFocus || control.hovered)
        color: control.Material.rippleColor
    }
}
