import QtQuick 2.10
import QtQuick.Controls 2.3
import QtQuick.Controls.Material 2.1

ApplicationWindow {
    id: window
    visible: true
    width: 650
    height: 550
    minimumWidth: 650
    minimumHeight: 550
    title: "MERLOXCloud_Qe 2.2"

    App {
        anchors.fill: parent
    }

    CalendarDialog {
        id: calendarDialog
    }

    PopupBox {
        id: popupBox

        Connections {
            target: viewcontroller
            function onLogError(icon, title, content) {
                popupBox.pop(icon, title, content)
            }
        }
    }
}
