#include "shell/consolelog.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

// The console log's streams are the C library's text streams: on Windows
// each line feed goes out as the platform's line end, a carriage return and
// a line feed, as a Windows program's console output has it.
#ifdef Q_OS_WIN
const QByteArray LineEnd = "\r\n";
#else
const QByteArray LineEnd = "\n";
#endif

// The physical lines of a stream, each without its line end; a stray carriage
// return or line feed stays in its line and shows.
QList<QByteArray> linesOf(const QByteArray &stream)
{
    QList<QByteArray> lines;
    int from = 0;
    for (int end; (end = stream.indexOf(LineEnd, from)) >= 0; from = end + LineEnd.size())
        lines << stream.mid(from, end - from);
    lines << stream.mid(from);
    return lines;
}

} // namespace

class TestConsoleLog : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot once for each row that the slot of the same name with "_data" adds;
    // QFETCH reads the columns by name, so names and types must agree in both.
    void lineShape_data();
    void lineShape();
    void longLineIsWritten_data();
    void longLineIsWritten();
    void fatalAborts();
    void stampIsTheLocalTime();
    void multilineTextIsWrittenUnchanged();

private:
    struct Run
    {
        QByteArray out;
        QByteArray err;
        QProcess::ExitStatus status;
        int exitCode;
    };
    Run run(const QString &mode);
};

TestConsoleLog::Run TestConsoleLog::run(const QString &mode)
{
    QProcess process;
    process.start(QStringLiteral(HELPER_PATH), {mode});
    if (!process.waitForFinished(30000))
        return {};
    return {process.readAllStandardOutput(), process.readAllStandardError(), process.exitStatus(), process.exitCode()};
}

void TestConsoleLog::lineShape_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("onStderr");
    QTest::addColumn<QString>("pattern");

    // Matches a time such as 14:03:07.045, with a dot before the milliseconds; arg() puts it in
    // place of %1 in each row's pattern.
    const QString time = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");
    QTest::newRow("debug on stdout, no location")
        << "debug" << false << QStringLiteral("DEBUG\\|%1\\|\\(null\\),0\\|processServerAddressChanged").arg(time);
    QTest::newRow("info on stdout") << "info" << false
                                    << QStringLiteral("INFO\\|%1\\|\\(null\\),0\\|an info line").arg(time);
    QTest::newRow("warning on stdout, not stderr")
        << "warning" << false << QStringLiteral("WARNING\\|%1\\|\\(null\\),0\\|a warning line").arg(time);
    QTest::newRow("critical on stderr") << "critical" << true
                                        << QStringLiteral("CRITICAL\\|%1\\|\\(null\\),0\\|a critical line").arg(time);
    QTest::newRow("location written unchanged")
        << "located" << false << QStringLiteral("WARNING\\|%1\\|qrc:/qml/App.qml,42\\|from a document").arg(time);
    QTest::newRow("accented text") << "accents" << false
                                   << QStringLiteral("DEBUG\\|%1\\|\\(null\\),0\\|Déconnecté de MERLOX").arg(time);
}

void TestConsoleLog::lineShape()
{
    QFETCH(QString, mode);
    QFETCH(bool, onStderr);
    QFETCH(QString, pattern);

    const Run r = run(mode);
    QCOMPARE(r.status, QProcess::NormalExit);
    const QByteArray &stream = onStderr ? r.err : r.out;
    const QList<QByteArray> lines = linesOf(stream);
    QVERIFY2(!lines.isEmpty(), stream.constData());
    const QRegularExpression re(QStringLiteral("^%1$").arg(pattern));
    QVERIFY2(re.match(QString::fromLocal8Bit(lines.first())).hasMatch(), lines.first().constData());

    // The message went to one stream only; "after" always ends stdout.
    if (onStderr)
        QVERIFY(!r.out.contains(lines.first()));
    else
        QVERIFY(r.err.isEmpty());
    QVERIFY(r.out.endsWith(QByteArray("|(null),0|after").append(LineEnd)));
}

void TestConsoleLog::longLineIsWritten_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("repeats");

    // A document's line within standard output's buffer, and one longer than
    // it: "0123456" repeated, so that a piece of any power-of-two size lost
    // or written twice shows.
    QTest::newRow("within the buffer") << "fits" << ConsoleLineBuffer / 2 / 7;
    // The division rounds down, and the 1 added makes up for it: with a buffer of 4096 bytes this
    // would be 1756 repeats, or 12292 bytes, just over three buffers. The row above would give 292
    // repeats, 2044 bytes.
    QTest::newRow("longer than the buffer") << "longer" << 3 * ConsoleLineBuffer / 7 + 1;
}

void TestConsoleLog::longLineIsWritten()
{
    QFETCH(QString, mode);
    QFETCH(int, repeats);

    const Run r = run(mode);
    QCOMPARE(r.status, QProcess::NormalExit);
    const QList<QByteArray> lines = linesOf(r.out);
    QCOMPARE(lines.size(), 3);
    const QList<QByteArray> fields = lines.first().split('|');
    QCOMPARE(fields.size(), 4);
    QCOMPARE(fields.at(0), QByteArray("DEBUG"));
    QCOMPARE(fields.at(2), QByteArray("(null),0"));
    QVERIFY(fields.at(3) == QByteArray("0123456").repeated(repeats));
    QVERIFY(lines.at(1).endsWith("|(null),0|after"));
}

void TestConsoleLog::stampIsTheLocalTime()
{
    const QTime before = QTime::currentTime();
    const Run r = run(QStringLiteral("debug"));
    const QTime after = QTime::currentTime();
    const QByteArray stamp = r.out.split('|').value(1);
    // If the output has no '|', value(1) is empty, the parsed time is invalid and the next check
    // prints what came instead. The bounds are inclusive because the run may start and end within
    // the stamped millisecond.
    const QTime stamped = QTime::fromString(QString::fromLatin1(stamp), QStringLiteral("hh:mm:ss.zzz"));
    QVERIFY2(stamped.isValid(), r.out.constData());
    // Around midnight the run may span two days.
    if (after >= before)
        QVERIFY2(stamped >= before && stamped <= after, stamp.constData());
}

void TestConsoleLog::fatalAborts()
{
    const Run r = run(QStringLiteral("fatal"));
#ifdef Q_OS_WIN
    // Windows has no signals to end a process with: the C library's abort
    // ends it with exit code 3, which is no crash to QProcess. The library
    // may add its own notice after the line, as Windows' does.
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 3);
    const QString fatalLine
        = QStringLiteral("^FATAL\\|\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\|\\(null\\),0\\|a fatal line\r\n");
#else
    QCOMPARE(r.status, QProcess::CrashExit);
    const QString fatalLine = QStringLiteral("^FATAL\\|\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\|\\(null\\),0\\|a fatal line\n$");
#endif
    QVERIFY2(QRegularExpression(fatalLine).match(QString::fromLocal8Bit(r.err)).hasMatch(), r.err.constData());
    // The handler never returns: nothing after the fatal line.
    QVERIFY(r.out.isEmpty());
}

void TestConsoleLog::multilineTextIsWrittenUnchanged()
{
    const Run r = run(QStringLiteral("multiline"));
    const QList<QByteArray> lines = linesOf(r.out);
    QVERIFY(lines.size() >= 3);
    QVERIFY(lines.at(0).startsWith("DEBUG|"));
    QVERIFY(lines.at(0).endsWith("|(null),0|first"));
    QCOMPARE(lines.at(1), QByteArray("second"));
}

QTEST_GUILESS_MAIN(TestConsoleLog)
#include "tst_consolelog.moc"
