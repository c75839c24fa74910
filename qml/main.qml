import QtQuick 2.10
import QtQuick.Window 2.10
import QtQuick.Controls 2.3

ApplicationWindow {
    id: window
    visible: true
    width: 650
    height: 550
    title: "MERLOXCloud_Qe 2.2"
}
