#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Bytes of standard output's buffer once the console log is installed: a
// line up to this long goes out in one write.
constexpr int ConsoleLineBuffer = 64 * 1024;

// The process's console log: one flushed line per message,
// "LEVEL|hh:mm:ss.zzz|file,line|text".
void consoleMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Installs the handler, and gives standard output the buffer the handler's
// lines go out with. Called by start-up before anything is written to it.
void installConsoleLog();
