import QtQuick 2.10
import QtQuick.Controls 2.3
import QtQuick.Controls.Material 2.1

// The style's raised button with a shadow and a ripple every renderer draws
// (see Shadow and ControlRipple); flat, the style's flat button.
Button {
    id: control

    background: Card {
        implicitWidth: 64
        implicitHeight: control.Material.buttonHeight

        color: !control.enabled ? control.Material.buttonDisabledColor
             : control.highlighted ? control.Material.highlightedButtonColor
             : control.Material.buttonColor
        elevation: control.enabled && !control.flat ? control.Material.elevation : 0

        ControlRipple {
            clipRadius: 2
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.down || control.visualFocus || control.hovered
            color: control.flat && control.highlighted ? control.Material.highlightedRippleColor
                                                       : control.Material.rippleColor
        }
    }
}
