import QtQuick 2.10
import QtQuick.Controls 2.3
import QtQuick.Controls.Material 2.1

// Shows one request at a time: a new request replaces the one on screen, so
// a single OK acknowledges a burst of them.
Dialog {
    id: popupbox

    property int fontSize: 18
    property int icon: 1
    property alias heading: headingLabel.text
    property alias content: contentLabel.text

    function pop(icon, title, content) {
        popupbox.heading = title
        popupbox.content = content
        popupbox.icon = icon
        popupbox.open()
    }

    focus: true
    width: parent.width
    contentHeight: parent.height / 2
    topMargin: (parent.height - contentHeight) / 2
    modal: true
    // The operator must acknowledge: only OK or Escape closes the box.
    closePolicy: Popup.CloseOnEscape

    // The style's card, with a shadow every renderer draws.
    background: Card {
        color: popupbox.Material.dialogColor
        elevation: popupbox.Material.elevation
    }

    Image {
        id: iconImage
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        height: 80
        width: 80
        sourceSize.height: 80
        fillMode: Image.PreserveAspectFit
        source: popupbox.icon === -1 ? "qrc:/images/cross.png"
              : popupbox.icon === 0 ? "qrc:/images/warning.png"
              : "qrc:/images/tick.png"
    }

    Label {
        id: headingLabel
        anchors.top: parent.top
        anchors.left: iconImage.right
        anchors.right: parent.right
        anchors.margins: 15
        font.pixelSize: 1.25 * popupbox.fontSize
        font.bold: true
        wrapMode: Text.Wrap
    }

    Label {
        id: contentLabel
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: iconImage.right
        anchors.right: parent.right
        anchors.margins: 15
        font.pixelSize: popupbox.fontSize
        wrapMode: Text.Wrap
    }

    // A dialog button box in the footer is wired to the dialog: its OK calls
    // accept(), which closes the box. Its button is the style's flat one, with
    // a ripple every renderer draws.
    footer: DialogButtonBox {
        id: dialogButtonBox
        alignment: Qt.AlignHCenter
        standardButtons: DialogButtonBox.Ok
        delegate: RaisedButton {
            flat: true
        }
    }
}
