// Logs one kind of message through the console log handler, so that a test
// can watch the process's streams and exit from outside.
#include "shell/consolelog.h"

#include <QByteArray>
#include <QMessageLogger>

#include <cstring>

int main(int argc, char *argv[])
{
    qInstallMessageHandler(consoleMessageHandler);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "debug")
        qDebug("processServerAddressChanged");
    else if (mode == "info")
        qInfo("an info line");
    else if (mode == "warning")
        qWarning("a warning line");
    else if (mode == "critical")
        qCritical("a critical line");
    else if (mode == "fatal") {
        QMessageLogger().fatal("a fatal line");
    } else if (mode == "multiline")
        qDebug("first\nsecond");
    else if (mode == "located")
        QMessageLogger("qrc:/qml/App.qml", 42, "onClicked").warning("from a document");
    else if (mode == "accents")
        qDebug("%s", "Déconnecté de MERLOX");
    // Reached for every mode but the fatal one.
    qDebug("after");
    return 0;
}
