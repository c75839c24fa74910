import QtQuick 2.10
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

    Keys.onPressed: {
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

        Button {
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
            onCurrentIndexChanged: {
                if (started)
                    cloud.setTimeChooserIndex(timeBox.currentIndex)
            }
            Component.onCompleted: {
                currentIndex = cloud.timeChooserIndex
                started = true
            }
        }

        Button {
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

        Button {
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

        Switch {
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
            onEditingFinished: cloud.setPassword(password.text)
        }

        // An incomplete account starts editable, a complete one locked.
        Component.onCompleted: lock.checked = userId.text === "" || url.text === "" || password.text === ""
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

        Switch {
            id: connectButton
            anchors.top: merloxImage.bottom
            anchors.left: merloxImage.left
            enabled: visualStatus.merloxDiscovered
            font.pixelSize: app.px(1)
            text: "Connection à MERLOX"
            // Whoever moves the switch, the operator or the link's reports,
            // the link is asked to follow.
            onCheckedChanged: {
                if (checked)
                    viewcontroller.connectToServer()
                else
                    viewcontroller.disconnectFromServer()
            }
        }

        Button {
            id: pdfButton
            anchors.top: merloxImage.bottom
            anchors.right: parent.right
            font.pixelSize: app.px(0.8)
            text: "  Publier PDF  "
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.text: "Publier sur la page web l'ensemble des feuilles de score au format PDF"
            // The upload page takes the account from the address; the fields
            // are read as they stand, finished or not.
            onClicked: Qt.openUrlExternally(cloud.defaultPublicationUrl() + "/uploadpdf.php?username="
                                            + cloud.formEncoded(userId.text) + "&password="
                                            + cloud.formEncoded(password.text))
        }
    }

    ScrollView {
        id: logScroll
        anchors.top: visualStatus.bottom
        anchors.topMargin: app.px(3)
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.bottomMargin: 20
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        TextArea {
            id: logArea
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: app.px(0.8)
        }
    }

    Connections {
        target: viewcontroller
        function onLog(logString) {
            logArea.append(Qt.formatTime(new Date(), "hh:mm:ss:zzz") + ": " + logString)
        }
        function onConnected() {
            connectButton.checked = true
            merloxlinkImage.source = "qrc:/images/tick.png"
        }
        function onDisconnected() {
            connectButton.checked = false
            merloxlinkImage.source = "qrc:/images/cross.png"
        }
    }
}
