import QtQuick 2.10

Item {
    this is not a document
}
