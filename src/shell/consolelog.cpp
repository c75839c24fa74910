#include "consolelog.h"

#include "common/localclock.h"

#include <QByteArray>
#include <QString>
#include <QTime>

#include <cstdio>
#include <cstdlib>

namespace {

// "hh:mm:ss.zzz" and its terminating NUL.
constexpr int StampSize = ClockStampSize + 1;

void writeStamp(char *out, const QTime &time)
{
    writeClockStamp(out, time, '.');
    out[ClockStampSize] = '\0';
}

} // namespace

void installConsoleLog()
{
    // Every line is flushed as soon as it is written. With the C library's
    // usual few KB of buffer, a document's line of tens of KB would go out
    // in several writes, then the flush; with room for it, one write. Set
    // once, before anything is written to the stream.
    static char outBuffer[ConsoleLineBuffer];
    static const bool buffered = std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer) == 0;
    Q_UNUSED(buffered)
    qInstallMessageHandler(consoleMessageHandler);
}

void consoleMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray text = message.toLocal8Bit();
    char time[StampSize];
    writeStamp(time, localTimeNow());
    const char *file = context.file ? context.file : "(null)";
    const unsigned line = static_cast<unsigned>(context.line);

    // Each line is one formatted write and is flushed at once, so lines of the
    // three threads never interleave and a line survives an abort.
    switch (type) {
    case QtDebugMsg:
        std::fprintf(stdout, "DEBUG|%s|%s,%u|%s\n", time, file, line, text.constData());
        std::fflush(stdout);
        std::fflush(stderr);
        break;
    case QtInfoMsg:
        std::fprintf(stdout, "INFO|%s|%s,%u|%s\n", time, file, line, text.constData());
        std::fflush(stdout);
        std::fflush(stderr);
        break;
    case QtWarningMsg:
        std::fprintf(stdout, "WARNING|%s|%s,%u|%s\n", time, file, line, text.constData());
        std::fflush(stdout);
        std::fflush(stderr);
        break;
    case QtCriticalMsg:
        std::fprintf(stderr, "CRITICAL|%s|%s,%u|%s\n", time, file, line, text.constData());
        std::fflush(stderr);
        break;
    case QtFatalMsg:
        std::fprintf(stderr, "FATAL|%s|%s,%u|%s\n", time, file, line, text.constData());
        std::fflush(stderr);
        std::abort();
    }
}
