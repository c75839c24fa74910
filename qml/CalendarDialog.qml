import QtQuick 2.10
import QtQuick.Controls 2.3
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

    // Each opening starts from the stored day, whatever the keys moved the
    // last time.
    onAboutToShow: myCalendar.selectedDate = myCalendar.storedDate()

    // A month calendar of plain items, the same under every version of the
    // toolkit: a navigation bar with the month's name, the names of the days,
    // and six weeks, the first one starting before the 1st of the month. The
    // Material style does not cover a month calendar: a light look in the same
    // teal keeps it in tune with the rest of the window.
    Item {
        id: myCalendar

        // The day shown as picked, at local midnight.
        property date selectedDate: storedDate()
        // The month on screen, 0 to 11 as in a JavaScript date.
        property int visibleMonth: selectedDate.getMonth()
        property int visibleYear: selectedDate.getFullYear()
        // The first day of the grid: the locale's first day of the week, at
        // least one day before the 1st of the month.
        readonly property date firstShown: {
            const first = new Date(visibleYear, visibleMonth, 1)
            let before = (first.getDay() - Qt.locale().firstDayOfWeek + 7) % 7
            if (before === 0)
                before = 7
            return new Date(visibleYear, visibleMonth, 1 - before)
        }
        property int hoveredCell: -1
        property int pressedCell: -1

        signal clicked(date date)

        // The stored day at local midnight: the date property itself stands
        // for midnight UTC, which west of Greenwich is the day before.
        // A stored date that could not be read shows today.
        function storedDate() {
            if (isNaN(cloud.eventDate)) {
                const today = new Date()
                return new Date(today.getFullYear(), today.getMonth(), today.getDate())
            }
            return new Date(cloud.eventDate.getUTCFullYear(), cloud.eventDate.getUTCMonth(),
                            cloud.eventDate.getUTCDate())
        }
        function dateAt(cell) {
            return new Date(firstShown.getFullYear(), firstShown.getMonth(), firstShown.getDate() + cell)
        }
        function sameDay(a, b) {
            return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth()
                    && a.getDate() === b.getDate()
        }
        function showPreviousMonth() {
            if (visibleMonth === 0) {
                visibleMonth = 11
                --visibleYear
            } else {
                --visibleMonth
            }
        }
        function showNextMonth() {
            if (visibleMonth === 11) {
                visibleMonth = 0
                ++visibleYear
            } else {
                ++visibleMonth
            }
        }
        // Moves the selection by days, or by months keeping the day where the
        // month has it.
        function selectDaysAway(days) {
            selectedDate = new Date(selectedDate.getFullYear(), selectedDate.getMonth(),
                                    selectedDate.getDate() + days)
        }
        function selectMonthsAway(months) {
            const lastDay = new Date(selectedDate.getFullYear(), selectedDate.getMonth() + months + 1, 0)
            selectedDate = new Date(lastDay.getFullYear(), lastDay.getMonth(),
                                    Math.min(selectedDate.getDate(), lastDay.getDate()))
        }
        function selectDayOfMonth(day) {
            selectedDate = new Date(selectedDate.getFullYear(), selectedDate.getMonth(), day)
        }

        anchors.horizontalCenter: parent.horizontalCenter
        width: 320
        height: 280
        focus: true

        onSelectedDateChanged: {
            visibleMonth = selectedDate.getMonth()
            visibleYear = selectedDate.getFullYear()
        }

        onClicked: function (date) {
            console.debug("Date choisie: " + Qt.formatDate(date, Qt.ISODate))
            cloud.setEventDate(date)
            calendarDialog.close()
        }

        // The keys move the selection only; a click picks a day.
        Keys.onLeftPressed: selectDaysAway(-1)
        Keys.onRightPressed: selectDaysAway(1)
        Keys.onUpPressed: selectDaysAway(-7)
        Keys.onDownPressed: selectDaysAway(7)
        Keys.onPressed: function (event) {
            if (event.key === Qt.Key_Home)
                selectDayOfMonth(1)
            else if (event.key === Qt.Key_End)
                selectDayOfMonth(new Date(visibleYear, visibleMonth + 1, 0).getDate())
            else if (event.key === Qt.Key_PageUp)
                selectMonthsAway(-1)
            else if (event.key === Qt.Key_PageDown)
                selectMonthsAway(1)
            else
                return
            event.accepted = true
        }

        Rectangle {
            anchors.fill: parent
            color: "white"
            border.color: "#D3D3D3"
        }

        Item {
            id: panel
            anchors.fill: parent
            anchors.margins: 1

            Rectangle {
                id: navigationBar
                width: parent.width
                height: 44
                color: calendarDialog.Material.primary
                MonthButton {
                    id: previousMonthButton
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2039"
                    onClicked: myCalendar.showPreviousMonth()
                }
                Label {
                    anchors.centerIn: parent
                    text: Qt.locale().standaloneMonthName(myCalendar.visibleMonth)
                          + new Date(myCalendar.visibleYear, myCalendar.visibleMonth, 1).toLocaleDateString(Qt.locale(), " yyyy")
                    color: "white"
                    font.pixelSize: 16
                    font.bold: true
                }
                MonthButton {
                    id: nextMonthButton
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u203a"
                    onClicked: myCalendar.showNextMonth()
                }
            }

            Row {
                id: dayNames
                anchors.top: navigationBar.bottom
                Repeater {
                    model: 7
                    Rectangle {
                        width: grid.cellWidth(index)
                        height: 28
                        color: "#E0F2F1"
                        Label {
                            anchors.centerIn: parent
                            text: Qt.locale().dayName((Qt.locale().firstDayOfWeek + index) % 7, Locale.ShortFormat)
                            font.pixelSize: 12
                            color: "#00695C"
                        }
                    }
                }
            }

            // Six weeks of seven days, a pixel below the names of the days; the
            // cells share out the pixels that do not divide evenly from the
            // first column and row on.
            Item {
                id: grid

                function cellWidth(column) {
                    return Math.floor(width / 7) + (column < width % 7 ? 1 : 0)
                }
                function cellHeight(row) {
                    return Math.floor(height / 6) + (row < height % 6 ? 1 : 0)
                }
                function cellAt(x, y) {
                    if (x < 0 || y < 0 || x >= width || y >= height)
                        return -1
                    let column = 0
                    for (let left = cellWidth(0); x >= left; left += cellWidth(column))
                        ++column
                    let row = 0
                    for (let top = cellHeight(0); y >= top; top += cellHeight(row))
                        ++row
                    return row * 7 + column
                }

                anchors.top: dayNames.bottom
                anchors.topMargin: 1
                anchors.bottom: parent.bottom
                width: parent.width

                Column {
                    Repeater {
                        model: 6
                        Row {
                            readonly property int row: index
                            Repeater {
                                model: 7
                                Rectangle {
                                    readonly property int cell: row * 7 + index
                                    readonly property date day: myCalendar.dateAt(cell)
                                    readonly property bool selected: myCalendar.sameDay(day, myCalendar.selectedDate)

                                    width: grid.cellWidth(index)
                                    height: grid.cellHeight(row)
                                    color: selected ? calendarDialog.Material.accent
                                         : myCalendar.hoveredCell === cell ? "#E0F2F1" : "white"
                                    Label {
                                        anchors.centerIn: parent
                                        text: day.getDate()
                                        font.pixelSize: 14
                                        font.bold: myCalendar.sameDay(day, new Date())
                                        color: selected ? "white"
                                             : day.getMonth() === myCalendar.visibleMonth ? "#212121" : "#BDBDBD"
                                    }
                                }
                            }
                        }
                    }
                }

                // Pressing selects the day under the mouse; releasing on the
                // same day picks it.
                MouseArea {
                    property var pressedDay: null

                    anchors.fill: parent
                    hoverEnabled: true
                    onPositionChanged: function (mouse) {
                        myCalendar.hoveredCell = grid.cellAt(mouse.x, mouse.y)
                    }
                    onExited: myCalendar.hoveredCell = -1
                    onPressed: function (mouse) {
                        myCalendar.pressedCell = grid.cellAt(mouse.x, mouse.y)
                        pressedDay = null
                        if (myCalendar.pressedCell !== -1) {
                            pressedDay = myCalendar.dateAt(myCalendar.pressedCell)
                            myCalendar.selectedDate = pressedDay
                        }
                    }
                    onClicked: function (mouse) {
                        const cell = grid.cellAt(mouse.x, mouse.y)
                        if (cell !== -1 && cell === myCalendar.pressedCell && pressedDay)
                            myCalendar.clicked(pressedDay)
                    }
                }
            }
        }
    }
}
