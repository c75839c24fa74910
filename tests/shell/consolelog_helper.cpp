// Logs one kind of message through the console log handler, so that a test
// can watch the process's streams and exit from outside.
#include "shell/consolelog.h"

#include <QByteArray>
#include <QDebug>
#include <QMessageLogger>
#include <QString>

#include <cstring>

int main(int argc, char *argv[])
{
    installConsoleLog();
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
    else if (mode == "fits" || mode == "longer") {
        // A document's line: within standard output's buffer, or beyond it.
        const int repeats = mode == "fits" ? ConsoleLineBuffer / 2 / 7 : 3 * ConsoleLineBuffer / 7 + 1;
        qDebug().noquote() << QStringLiteral("0123456").repeated(repeats);
    }
    // Reached for every mode but the fatal one.
    qDebug("after");
    return 0;
}
