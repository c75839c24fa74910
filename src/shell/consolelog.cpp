#include "consolelog.h"

#include "common/localclock.h"

#include <QByteArray>
#include <QString>
#include <QTime>

#include <cstdio>
#include <cstdlib>

void consoleMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray text = message.toLocal8Bit();
    const QByteArray time = localTimeNow().toString(QStringLiteral("hh:mm:ss.zzz")).toLatin1();
    const char *file = context.file ? context.file : "(null)";
    const unsigned line = static_cast<unsigned>(context.line);

    // Each line is one formatted write and is flushed at once, so lines of the
    // three threads never interleave and a line survives an abort.
    switch (type) {
    case QtDebugMsg:
        std::fprintf(stdout, "DEBUG|%s|%s,%u|%s\n", time.constData(), file, line, text.constData());
        std::fflush(stdout);
        std::fflush(stderr);
        break;
    case QtInfoMsg:
        std::fprintf(stdout, "INFO|%s|%s,%u|%s\n", time.constData(), file, line, text.constData());
        std::fflush(stdout);
        std::fflush(stderr);
        break;
    case QtWarningMsg:
        std::fprintf(stdout, "WARNING|%s|%s,%u|%s\n", time.constData(), file, line, text.constData());
        std::fflush(stdout);
        std::fflush(stderr);
        break;
    case QtCriticalMsg:
        std::fprintf(stderr, "CRITICAL|%s|%s,%u|%s\n", time.constData(), file, line, text.constData());
        std::fflush(stderr);
        break;
    case QtFatalMsg:
        std::fprintf(stderr, "FATAL|%s|%s,%u|%s\n", time.constData(), file, line, text.constData());
        std::fflush(stderr);
        std::abort();
    }
}
