import QtQuick 2.10
import QtQuick.Window 2.10

// Ends the event loop with a non-zero code of its own; the run still counts
// as a normal one.
Window {
    property bool contextSeen: typeof viewcontroller === "object" && typeof cloud === "object"
                               && typeof logModel === "object"
    visible: true
    width: 100
    height: 100
    Timer {
        running: true
        interval: 0
        onTriggered: Qt.exit(3)
    }
}
