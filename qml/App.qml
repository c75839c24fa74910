import QtQuick 2.15
import QtQuick.Controls 2.3
import QtQuick.Controls.Material 2.1

FocusScope {
    id: app

    property int fontSize: 18

    // A text size in pixels derived from fontSize. The font-size keys have no
    // bound, and a font needs at least one pixel.
    function px(factor) {
        return Math.max(1, Math.floor(factor * fontSize))
    }

    // A date property reaches the documents as the midnight of that day in
    // UTC; the same day at local midnight is what the locale formats and the
    // calendar shows, also west of Greenwich.
    function localDate(date) {
        return new Date(date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate())
    }

    width: 650
    height: 550
    focus: true

    Keys.onPressed: function (event) {
        console.debug("Key pressed" + event.key)
        if (event.modifiers & Qt.ControlModifier) {
            if (event.key === Qt.Key_Minus)
                app.fontSize -= 1
            else if (event.key === Qt.Key_Plus)
                app.fontSize += 1
        }
    }

    // A click on no control takes the keyboard focus, so that the field being
    // edited finishes its editing.
    MouseArea {
        id: background
        anchors.fill: parent
        onPressed: background.forceActiveFocus()
    }

    Rectangle {
        id: band
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: Math.max(eventInfo.y + eventInfo.height, userInfo.y + userInfo.height) + 15
        color: "#E0F2F1"
    }

    Item {
        id: eventInfo
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.horizontalCenter
        anchors.margins: 20
        height: childrenRect.height

        Rectangle {
            id: eventLabelBg
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            height: 1.5 * userLabel.height
            color: Material.primary

            Text {
                id: eventLabel
                anchors.left: parent.left
                anchors.leftMargin: 15
                anchors.verticalCenter: parent.verticalCenter
                color: "white"
                font.pixelSize: app.px(1)
                text: "Évènement"
            }
        }

        TextField {
            id: eventName
            anchors.top: eventLabelBg.bottom
            anchors.topMargin: 20
            anchors.left: parent.left
            anchors.right: parent.right
            font.pixelSize: app.px(1)
            selectByMouse: true
            placeholderText: "Nom de l'évènement"
            text: cloud.eventName
            Keys.onReturnPressed: focus = false
            Keys.onEnterPressed: focus = false
            Keys.onEscapePressed: {
                text = cloud.eventName
                focus = false
            }
            // Out of editing, a long text shows its beginning.
            onActiveFocusChanged: if (!activeFocus) cursorPosition = 0
            Component.onCompleted: cursorPosition = 0
            onEditingFinished: cloud.setEventName(eventName.text)
        }

        RaisedButton {
            id: dateButton
            anchors.top: eventName.bottom
            anchors.left: parent.left
            text: "  Date...  "
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.text: "Sélectionner la date de l'évènement"
            onClicked: calendarDialog.open()
        }

        Label {
            id: dateLabel
            anchors.left: dateButton.right
            anchors.leftMargin: 15
            anchors.right: parent.right
            anchors.verticalCenter: dateButton.verticalCenter
            font.pixelSize: app.px(1)
            elide: Text.ElideRight
            text: isNaN(cloud.eventDate) ? "" : app.localDate(cloud.eventDate).toLocaleDateString(Qt.locale(), "d MMMM yyyy")
        }

        Label {
            id: timeLabel
            anchors.left: parent.left
            anchors.baseline: timeBox.baseline
            font.pixelSize: app.px(1)
            text: "Début des tirs à  "
        }

        ComboBox {
            id: timeBox
            anchors.top: dateButton.bottom
            anchors.left: timeLabel.right
            // Loading puts the stored index in place; from then on every change
            // of the index is written back.
            property bool started: false
            model: cloud.timeChooserList
            // The style's raised look, with shadows every renderer draws.
            background: Card {
                implicitWidth: 120
                implicitHeight: timeBox.Material.buttonHeight
                color: timeBox.Material.dialogColor
                elevation: timeBox.enabled ? timeBox.Material.elevation : 0

                ControlRipple {
                    clipRadius: 2
                    width: parent.width
                    height: parent.height
                    pressed: timeBox.pressed
                    anchor: timeBox
                    active: timeBox.pressed || timeBox.visualFocus || timeBox.hovered
                    color: timeBox.Material.rippleColor
                }
            }
            popup.background: Card {
                color: timeBox.popup.Material.dialogColor
                elevation: 8
            }
            // The style's list entry, with its ripple drawn by every renderer.
            delegate: MenuItem {
                id: timeEntry
                width: ListView.view.width
                text: modelData
                Material.foreground: timeBox.currentIndex === index ? ListView.view.contentItem.Material.accent
                                                                   : ListView.view.contentItem.Material.foreground
                highlighted: timeBox.highlightedIndex === index
                hoverEnabled: timeBox.hoverEnabled
                background: Rectangle {
                    implicitWidth: 200
                    implicitHeight: timeEntry.Material.menuItemHeight
                    color: timeEntry.highlighted ? timeEntry.Material.listHighlightColor : "transparent"

                    ControlRipple {
                        width: parent.width
                        height: parent.height
                        clip: visible
                        pressed: timeEntry.pressed
                        anchor: timeEntry
                        active: timeEntry.down || timeEntry.highlighted
                        color: timeEntry.Material.rippleColor
                    }
                }
            }
            onCurrentIndexChanged: {
                if (started)
                    cloud.setTimeChooserIndex(timeBox.currentIndex)
            }
            Component.onCompleted: {
                currentIndex = cloud.timeChooserIndex
                started = true
            }
        }

        RaisedButton {
            id: publishButton
            anchors.top: timeBox.bottom
            anchors.left: parent.left
            font.pixelSize: app.px(1)
            highlighted: true
            text: "  Publier  "
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.text: "Afficher l'évènement sur " + cloud.url
            onClicked: cloud.publish()
        }

        RaisedButton {
            id: hideButton
            anchors.top: timeBox.bottom
            anchors.right: parent.right
            font.pixelSize: app.px(1)
            text: "  Cacher  "
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.text: "Retirer l'évènement de " + cloud.url
            onClicked: cloud.hide()
        }
    }

    Item {
        id: userInfo
        anchors.top: parent.top
        anchors.left: parent.horizontalCenter
        anchors.right: parent.right
        anchors.margins: 20
        height: childrenRect.height

        Rectangle {
            id: userLabelBg
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: lock.left
            height: 1.5 * userLabel.height
            color: Material.primary

            Text {
                id: userLabel
                anchors.left: parent.left
                anchors.leftMargin: 15
                anchors.verticalCenter: parent.verticalCenter
                color: "white"
                font.pixelSize: app.px(1)
                text: "Utilisateur"
            }
        }

        RaisedSwitch {
            id: lock
            anchors.top: parent.top
            anchors.right: parent.right
            // As high as the label bar beside it, so that both line up.
            height: userLabelBg.height
            topPadding: 0
            bottomPadding: 0
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.text: "Modifier les identifiants utilisateur"
            onToggled: userInfo.lockMoved = true
        }

        TextField {
            id: url
            anchors.top: userLabelBg.bottom
            anchors.topMargin: 20
            anchors.left: parent.left
            anchors.right: parent.right
            enabled: lock.checked
            font.pixelSize: app.px(1)
            selectByMouse: true
            placeholderText: "URL de publication"
            text: cloud.url
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.text: "URL de publication (ex: " + cloud.defaultPublicationUrl() + ")"
            Keys.onReturnPressed: focus = false
            Keys.onEnterPressed: focus = false
            Keys.onEscapePressed: {
                text = cloud.url
                focus = false
            }
            // Out of editing, a long text shows its beginning.
            onActiveFocusChanged: if (!activeFocus) cursorPosition = 0
            Component.onCompleted: cursorPosition = 0
            onEditingFinished: cloud.setUrl(url.displayText)
        }

        TextField {
            id: userId
            anchors.top: url.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            enabled: lock.checked
            font.pixelSize: app.px(1)
            selectByMouse: true
            placeholderText: "Identifiant"
            text: cloud.userId
            Keys.onReturnPressed: focus = false
            Keys.onEnterPressed: focus = false
            Keys.onEscapePressed: {
                text = cloud.userId
                focus = false
            }
            // Out of editing, a long text shows its beginning.
            onActiveFocusChanged: if (!activeFocus) cursorPosition = 0
            Component.onCompleted: cursorPosition = 0
            onEditingFinished: cloud.setUserId(userId.displayText)
        }

        TextField {
            id: password
            anchors.top: userId.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            enabled: lock.checked
            echoMode: TextInput.Password
            font.pixelSize: app.px(1)
            selectByMouse: true
            placeholderText: "Mot de passe"
            text: cloud.password
            Keys.onReturnPressed: focus = false
            Keys.onEnterPressed: focus = false
            Keys.onEscapePressed: {
                text = cloud.password
                focus = false
            }
            // Out of editing, a long text shows its beginning.
            onActiveFocusChanged: if (!activeFocus) cursorPosition = 0
            Component.onCompleted: cursorPosition = 0
            onEditingFinished: {
                userInfo.passwordTyped = true
                cloud.setPassword(password.text)
            }
        }

        // An incomplete account starts editable, a complete one locked.
        Component.onCompleted: lock.checked = userId.text === "" || url.text === "" || password.text === ""

        // The kept password comes from the credential store a moment after
        // the window is built: until the operator moves the switch or types
        // a password, the lock follows the account as the store completes it.
        property bool lockMoved: false
        property bool passwordTyped: false
        Connections {
            target: cloud
            function onPasswordChanged() {
                if (!userInfo.lockMoved && !userInfo.passwordTyped)
                    lock.checked = userId.text === "" || url.text === "" || cloud.password === ""
            }
        }
    }

    Item {
        id: visualStatus

        property bool merloxDiscovered: viewcontroller.merloxHost !== "" && viewcontroller.merloxPort !== 0

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 20
        anchors.top: eventInfo.height >= userInfo.height ? eventInfo.bottom : userInfo.bottom
        anchors.topMargin: 50
        height: 70

        Rectangle {
            id: horizontalLine
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 25
            anchors.rightMargin: 25
            anchors.verticalCenter: merloxcloudImage.verticalCenter
            height: 3
            color: Material.primary
        }

        Image {
            id: merloxImage
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            height: parent.height
            width: height
            fillMode: Image.PreserveAspectFit
            source: visualStatus.merloxDiscovered ? "qrc:/images/merlox.png" : "qrc:/images/merlox-disabled.png"
        }

        Label {
            anchors.left: merloxImage.left
            anchors.bottom: merloxImage.top
            font.pixelSize: app.px(0.7)
            text: visualStatus.merloxDiscovered
                  ? "MERLOX: " + viewcontroller.merloxHost + ":" + viewcontroller.merloxPort
                  : "MERLOX non détecté"
        }

        Image {
            id: merloxcloudImage
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            height: parent.height
            width: height
            fillMode: Image.PreserveAspectFit
            source: "qrc:/images/merloxcloud.png"
        }

        Label {
            anchors.horizontalCenter: merloxcloudImage.horizontalCenter
            anchors.bottom: merloxcloudImage.top
            font.pixelSize: app.px(0.7)
            text: "MERLOX Cloud"
        }

        Image {
            id: cloudImage
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.height
            width: Math.round(height * 128 / 109)
            sourceSize.height: height
            fillMode: Image.PreserveAspectFit
            source: "qrc:/images/cloud.png"
        }

        Label {
            anchors.right: cloudImage.right
            anchors.bottom: cloudImage.top
            font.pixelSize: app.px(0.7)
            text: "Page web (internet)"
        }

        Image {
            id: merloxlinkImage
            anchors.verticalCenter: horizontalLine.verticalCenter
            x: 0.25 * parent.width
            height: 40
            width: 40
            sourceSize.height: 40
            fillMode: Image.PreserveAspectFit
            source: "qrc:/images/cross.png"
        }

        Image {
            id: cloudlinkImage
            anchors.verticalCenter: horizontalLine.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 0.25 * parent.width
            height: 40
            width: 40
            sourceSize.height: 40
            fillMode: Image.PreserveAspectFit
            source: cloud.linkStatus === 1 ? "qrc:/images/tick.png"
                  : cloud.linkStatus === 0 ? "qrc:/images/warning.png"
                  : "qrc:/images/cross.png"
        }

        // While the site does not take the documents, how many wait for it
        // in the delivery queue.
        Label {
            id: waitingLabel
            anchors.top: cloudlinkImage.bottom
            anchors.horizontalCenter: cloudlinkImage.horizontalCenter
            visible: cloud.waitingCount > 0 && cloud.linkStatus !== 1
            font.pixelSize: app.px(0.7)
            // Not laid out anew for each document while it is hidden.
            text: !visible ? "" : cloud.waitingCount === 1 ? "1 document en attente"
                                                            : cloud.waitingCount + " documents en attente"
        }

        RaisedSwitch {
            id: connectButton
            anchors.top: merloxImage.bottom
            anchors.left: merloxImage.left
            // A switch left on from the last run can be turned off before
            // the server is found.
            enabled: visualStatus.merloxDiscovered || checked
            font.pixelSize: app.px(1)
            text: "Connection à MERLOX"
            // The operator's wish: the link follows it by itself, and its
            // reports move only the indicator.
            checked: viewcontroller.linkWanted
            onToggled: viewcontroller.setLinkWanted(checked)
        }

        RaisedButton {
            id: pdfButton
            anchors.top: merloxImage.bottom
            anchors.right: parent.right
            font.pixelSize: app.px(0.8)
            text: "  Publier PDF  "
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.text: "Publier sur la page web l'ensemble des feuilles de score au format PDF"
            // The upload page takes the account from the address; the fields
            // are read as they stand, finished or not. The page is the one of
            // the operator's site: the account must go nowhere else.
            onClicked: Qt.openUrlExternally(cloud.url + "/uploadpdf.php?username="
                                            + cloud.formEncoded(userId.text) + "&password="
                                            + cloud.formEncoded(password.text))
        }
    }

    // The running log: every status line of the run, newest at the bottom.
    // The lines live in the C++ model, which stamps them as they arrive; the
    // view makes items only for the lines in sight, so a long run costs it no
    // more than a short one.
    ListView {
        id: logArea

        // Whether the newest line is kept in sight. Scrolling away from the
        // end stops it, scrolling back to the end resumes it.
        property bool following: true
        // The selected lines: the row where the selection started and the
        // row where it ends now, in either order; -1 when none is selected.
        property int selectionAnchor: -1
        property int selectionEnd: -1
        readonly property int selectionFirst: Math.min(selectionAnchor, selectionEnd)
        readonly property int selectionLast: Math.max(selectionAnchor, selectionEnd)
        // About one line of text, the unit of the wheel and the arrow keys.
        readonly property real lineStep: Math.ceil(1.3 * app.px(0.8))

        anchors.top: visualStatus.bottom
        anchors.topMargin: app.px(3)
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.bottomMargin: 20
        clip: true
        // The mouse selects lines, as in a text; the wheel, the keys and the
        // scroll bar scroll.
        interactive: false
        boundsBehavior: Flickable.StopAtBounds
        // No current line: the view would keep its item alive wherever the
        // operator scrolls.
        currentIndex: -1
        // Lines scroll out of sight ten times a second in a busy event: their
        // items are kept and given the new lines, not made anew each time.
        reuseItems: true
        // Only the lines in sight get an item: in a busy event most lines
        // scroll past between two batches, and laying out lines that are
        // never seen was most of what the window spent on them.
        cacheBuffer: 0
        model: logModel

        delegate: Label {
            readonly property bool selected: index >= logArea.selectionFirst && index <= logArea.selectionLast

            width: logArea.width - logBar.width
            leftPadding: 2
            rightPadding: 6
            font.pixelSize: app.px(0.8)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            text: model.display
            // A line kept for reuse is out of the view: hidden, not only
            // left undrawn.
            ListView.onPooled: visible = false
            ListView.onReused: visible = true
            background: Rectangle {
                visible: selected
                color: logArea.activeFocus ? logArea.Material.textSelectionColor : "#E0E0E0"
            }
        }

        ScrollBar.vertical: ScrollBar {
            id: logBar
            policy: ScrollBar.AlwaysOn
            // While the operator holds the bar, new lines must not pull the
            // view away from under the pointer.
            onPressedChanged: {
                if (pressed)
                    logArea.following = false
                else
                    logArea.scrollTo(logArea.contentY)
            }
        }

        // Not while the operator holds a line or the scroll bar: the view
        // catches up when the button is released.
        function followEnd() {
            if (following && !logMouse.pressed && !logBar.pressed)
                positionViewAtEnd()
        }

        // The operator's scrolling. Reaching either bound lands exactly on
        // the first or the last line; reaching the end resumes following.
        function scrollTo(y) {
            forceLayout()
            var top = originY
            var bottom = originY + contentHeight - height
            if (y >= bottom - 1) {
                positionViewAtEnd()
                following = true
            } else {
                if (y <= top)
                    positionViewAtBeginning()
                else
                    contentY = Math.round(y) // whole pixels: crisp text, and lines stay put
                following = false
            }
        }

        function scrollBy(dy) {
            scrollTo(contentY + dy)
        }

        // The row shown at this height of the view, -1 where there is none.
        function rowAt(y) {
            return indexAt(contentX + 1, contentY + y)
        }

        // The row nearest to this height: above the view the first row in
        // sight, below the lines the last row.
        function rowNear(y) {
            var row = rowAt(Math.max(0, Math.min(height - 1, y)))
            return row >= 0 ? row : count - 1
        }

        function select(first, last) {
            selectionAnchor = first
            selectionEnd = last
        }

        function copySelection() {
            if (selectionFirst >= 0)
                logModel.copy(selectionFirst, selectionLast)
        }

        // Moves the end of the selection by rows and keeps it in sight.
        function extendSelection(rows) {
            selectionEnd = Math.max(0, Math.min(count - 1, selectionEnd + rows))
            positionViewAtIndex(selectionEnd, ListView.Contain)
            scrollTo(contentY)
        }

        // Ctrl+C and Ctrl+A for the lines, Shift+arrows to extend the
        // selection, keys to scroll; every other key goes on to the view (the
        // font-size keys).
        Keys.onPressed: function (event) {
            var ctrl = event.modifiers & Qt.ControlModifier
            var shift = event.modifiers & Qt.ShiftModifier
            event.accepted = true
            if (ctrl && event.key === Qt.Key_C)
                copySelection()
            else if (ctrl && event.key === Qt.Key_A)
                select(0, count - 1)
            else if (shift && event.key === Qt.Key_Up && selectionFirst >= 0)
                extendSelection(-1)
            else if (shift && event.key === Qt.Key_Down && selectionFirst >= 0)
                extendSelection(1)
            else if (event.key === Qt.Key_Up)
                scrollBy(-lineStep)
            else if (event.key === Qt.Key_Down)
                scrollBy(lineStep)
            else if (event.key === Qt.Key_PageUp)
                scrollBy(-0.9 * height)
            else if (event.key === Qt.Key_PageDown)
                scrollBy(0.9 * height)
            else if (event.key === Qt.Key_Home)
                scrollTo(-Infinity)
            else if (event.key === Qt.Key_End)
                scrollTo(Infinity)
            else if (event.key === Qt.Key_Escape && selectionFirst >= 0)
                select(-1, -1)
            else
                event.accepted = false
        }

        Connections {
            target: logModel
            // Once per burst of lines, not once per line.
            function onLinesAdded() {
                logArea.followEnd()
            }
        }
        // Other sizes wrap the lines anew.
        onHeightChanged: Qt.callLater(followEnd)
        onWidthChanged: Qt.callLater(followEnd)
        onLineStepChanged: Qt.callLater(followEnd)
        Component.onCompleted: Qt.callLater(followEnd)
    }

    // The bottom edge of the log area, as under a text field.
    Rectangle {
        anchors.left: logArea.left
        anchors.right: logArea.right
        anchors.rightMargin: logBar.width
        anchors.bottom: logArea.bottom
        height: 1
        color: logArea.Material.hintTextColor
    }

    // Line selection with the mouse: press on a line and drag, Shift+click to
    // extend; the wheel scrolls, also over the scroll bar.
    MouseArea {
        id: logMouse

        // How far the pointer is dragged above (negative) or below the view;
        // the view scrolls that way while the button is held there.
        readonly property real overflow: !pressed ? 0 : mouseY < 0 ? mouseY : mouseY > height ? mouseY - height : 0
        readonly property real linesWidth: width - logBar.width

        anchors.fill: logArea
        hoverEnabled: true
        cursorShape: containsMouse && mouseX < linesWidth ? Qt.IBeamCursor : Qt.ArrowCursor
        preventStealing: true

        onPressed: function (mouse) {
            // A press on the scroll bar is the bar's.
            if (mouse.x >= linesWidth) {
                mouse.accepted = false
                return
            }
            logArea.forceActiveFocus()
            var row = logArea.rowAt(mouse.y)
            if (row < 0)
                logArea.select(-1, -1)
            else if ((mouse.modifiers & Qt.ShiftModifier) && logArea.selectionAnchor >= 0)
                logArea.selectionEnd = row
            else
                logArea.select(row, row)
        }
        onPositionChanged: function (mouse) {
            if (pressed && logArea.selectionAnchor >= 0)
                logArea.selectionEnd = logArea.rowNear(mouse.y)
        }
        onReleased: logArea.followEnd()
        onWheel: function (wheel) {
            var dy = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y
                                              : wheel.angleDelta.y / 120 * Qt.styleHints.wheelScrollLines * logArea.lineStep
            logArea.scrollBy(-dy)
        }

        Timer {
            interval: 50
            repeat: true
            running: logMouse.overflow !== 0 && logArea.selectionAnchor >= 0
            onTriggered: {
                logArea.scrollBy(logMouse.overflow)
                logArea.selectionEnd = logArea.rowNear(logMouse.mouseY)
            }
        }
    }

    Connections {
        target: viewcontroller
        function onConnected() {
            merloxlinkImage.source = "qrc:/images/tick.png"
        }
        function onDisconnected() {
            merloxlinkImage.source = "qrc:/images/cross.png"
        }
        function onLinkWantedChanged() {
            connectButton.checked = viewcontroller.linkWanted
        }
    }
}
