#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// The process's console log: one flushed line per message,
// "LEVEL|hh:mm:ss.zzz|file,line|text". Installed by start-up.
void consoleMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
