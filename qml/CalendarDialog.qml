import QtQuick 2.10
import QtQuick.Controls 2.3
import QtQuick.Controls 1.4 as C1
import QtQuick.Controls.Styles 1.4 as C1Styles
import QtQuick.Controls.Material 2.1

Dialog {
    id: calendarDialog

    focus: true
    width: parent.width
    contentHeight: myCalendar.height
    topMargin: (parent.height - contentHeight) / 2
    modal: true
    closePolicy: Popup.CloseOnEscape

    // The style's card, with a shadow every renderer draws.
    background: Card {
        color: calendarDialog.Material.dialogColor
        elevation: calendarDialog.Material.elevation
    }

    C1.Calendar {
        id: myCalendar
        anchors.horizontalCenter: parent.horizontalCenter
        focus: true
        // The stored day at local midnight: the date property itself stands
        // for midnight UTC, which west of Greenwich is the day before.
        // A stored date that could not be read shows today.
        selectedDate: isNaN(cloud.eventDate) ? new Date()
                    : new Date(cloud.eventDate.getUTCFullYear(), cloud.eventDate.getUTCMonth(),
                               cloud.eventDate.getUTCDate())

        onClicked: {
            console.debug("Date choisie: " + Qt.formatDate(date, Qt.ISODate))
            cloud.setEventDate(date)
            calendarDialog.close()
        }

        // The Material style does not cover the month calendar: a light look in
        // the same teal keeps it in tune with the rest of the window.
        style: C1Styles.CalendarStyle {
            gridVisible: false
            background: Rectangle {
                implicitWidth: 320
                implicitHeight: 280
                color: "white"
            }
            navigationBar: Rectangle {
                implicitHeight: 44
                color: calendarDialog.Material.primary
                ToolButton {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2039"
                    font.pixelSize: 24
                    Material.foreground: "white"
                    focusPolicy: Qt.NoFocus
                    onClicked: control.showPreviousMonth()
                }
                Label {
                    anchors.centerIn: parent
                    text: styleData.title
                    color: "white"
                    font.pixelSize: 16
                    font.bold: true
                }
                ToolButton {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u203a"
                    font.pixelSize: 24
                    Material.foreground: "white"
                    focusPolicy: Qt.NoFocus
                    onClicked: control.showNextMonth()
                }
            }
            dayOfWeekDelegate: Rectangle {
                implicitHeight: 28
                color: "#E0F2F1"
                Label {
                    anchors.centerIn: parent
                    text: Qt.locale().dayName(styleData.dayOfWeek, Locale.ShortFormat)
                    font.pixelSize: 12
                    color: "#00695C"
                }
            }
            dayDelegate: Rectangle {
                color: styleData.selected ? calendarDialog.Material.accent
                     : styleData.hovered ? "#E0F2F1" : "white"
                Label {
                    anchors.centerIn: parent
                    text: styleData.date.getDate()
                    font.pixelSize: 14
                    font.bold: styleData.today
                    color: styleData.selected ? "white"
                         : styleData.visibleMonth ? "#212121" : "#BDBDBD"
                }
            }
        }
    }
}
