/*
 * Checks the model that holds a run's log lines and the file that keeps them on disk, each on its
 * own. The model tests append lines, then compare texts, signals and rows; count() and line()
 * follow an append at once, while rows reach views only when the event loop runs. The file tests
 * open a RunLogFile in a temporary folder with a fixed start time, so that its name can be
 * foretold, and compare the bytes and the names found there.
 */
#include "shell/logmodel.h"
#include "shell/runlogfile.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Lines of every length up to a few hundred bytes, some with accents.
QStringList manyLines(int count)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << QStringLiteral("Document %1 publié ").arg(i) + QString((i * 37) % 300, QLatin1Char('x'));
    return lines;
}

// A file that cannot be opened gives a text of its own, so a missing file is never taken for an
// empty one.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no file)");
}

// For runStart this is 20260315-100000-123.log. The fields have a fixed width and go from year to
// millisecond, so sorting by name is sorting by start.
QString runName(const QDateTime &start)
{
    return start.toString(QStringLiteral("yyyyMMdd-hhmmss-zzz")) + QStringLiteral(".log");
}

const QDateTime runStart(QDate(2026, 3, 15), QTime(10, 0, 0, 123));

} // namespace

// The run's lines: the model the log area shows and the file of the run.
class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void linesKeptInOrder_data();
    void linesKeptInOrder();
    void stamp_data();
    void stamp();
    void stampIsTheLocalTimeOfArrival();
    void rangeTextAndCopy_data();
    void rangeTextAndCopy();
    void viewsHearOncePerBurst();

    void runFileHasEveryLine_data();
    void runFileHasEveryLine();
    void keepsTheLastRuns_data();
    void keepsTheLastRuns();
    void unwritableFolderLeavesTheRunWithoutFile();
};

void TestLog::linesKeptInOrder_data()
{
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("one line") << QStringList {"Connected"};
    QTest::newRow("French accents") << QStringList {"Déconnecté de MERLOX", "Évènement à publier — ok"};
    QTest::newRow("empty text") << QStringList {""};
    QTest::newRow("line break inside") << QStringList {"<html>\n<body>Erreur 500</body>\r\n</html>"};
    // This character takes two UTF-16 units in a QString and four bytes in UTF-8, so offsets
    // counted in one unit but used in another would show.
    QTest::newRow("outside the basic plane") << QStringList {"Cible \U0001F3AF 10"};
    // The middle text alone exceeds BlockSize; the short lines around it show whether its
    // neighbours are still found.
    QTest::newRow("longer than a block") << QStringList {"avant", QString(LogModel::BlockSize + 10, 'x'), "après"};
    QTest::newRow("thousands of lines over many blocks") << manyLines(5000);
}

void TestLog::linesKeptInOrder()
{
    QFETCH(QStringList, texts);

    LogModel model;
    // The spies are set up before the first append, since countChanged and lineAdded are emitted
    // during it.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy counted(&model, &LogModel::countChanged);
    QSignalSpy added(&model, &LogModel::lineAdded);
    const QTime at(14, 3, 7, 45);
    for (const QString &text : texts)
        model.appendAt(at, text);

    // The model's structure as views rely on it, checked as the rows reach
    // them.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const int n = texts.size();
    // Every line is kept and handed to the file of the run at once; views
    // get the lines added in one turn of the event loop as one insertion.
    QCOMPARE(model.count(), n);
    QCOMPARE(counted.count(), n);
    QCOMPARE(added.count(), n);
    // No event loop has run since the appends, so the rows are still held back; the QTRY_COMPARE
    // below turns the loop until they are in.
    QCOMPARE(model.rowCount(), 0);
    QTRY_COMPARE(model.rowCount(), n);
    QCOMPARE(inserted.count(), 1);
    // The arguments of rowsInserted are the parent, the first row and the last row, the last one
    // included.
    QCOMPARE(inserted[0].value(1).toInt(), 0);
    QCOMPARE(inserted[0].value(2).toInt(), n - 1);
    QStringList stamped;
    for (int i = 0; i < n; ++i) {
        stamped << QStringLiteral("14:03:07:045: ") + texts[i];
        QCOMPARE(model.line(i), stamped[i]);
        QCOMPARE(model.data(model.index(i), Qt::DisplayRole).toString(), stamped[i]);
        // lineAdded carries the stamped line as UTF-8 bytes, where line() and data() give it as a
        // string.
        QCOMPARE(added[i].value(0).toByteArray(), stamped[i].toUtf8());
    }
    // Lines are joined by a line feed with none at the end; breaks inside a line are kept as they
    // came.
    QCOMPARE(model.text(0, n - 1), stamped.join('\n'));
    QCOMPARE(model.roleNames().value(Qt::DisplayRole), QByteArray("display"));
}

void TestLog::stamp_data()
{
    QTest::addColumn<QTime>("arrival");
    QTest::addColumn<QString>("stamp");

    QTest::newRow("afternoon, 24-hour") << QTime(14, 3, 7, 45) << "14:03:07:045: ";
    QTest::newRow("single digits padded") << QTime(1, 2, 3, 4) << "01:02:03:004: ";
    // QTime(0, 0) is a valid time, unlike a default QTime(), so midnight must not be treated as no
    // time.
    QTest::newRow("midnight") << QTime(0, 0) << "00:00:00:000: ";
    QTest::newRow("last millisecond of the day") << QTime(23, 59, 59, 999) << "23:59:59:999: ";
}

void TestLog::stamp()
{
    QFETCH(QTime, arrival);
    QFETCH(QString, stamp);

    LogModel model;
    model.appendAt(arrival, QStringLiteral("Connected"));
    QCOMPARE(model.line(0), stamp + QStringLiteral("Connected"));
    // prefix() must give the very text that appendAt() puts before a line.
    QCOMPARE(LogModel::prefix(arrival), stamp);
}

void TestLog::stampIsTheLocalTimeOfArrival()
{
    LogModel model;
    const QTime before = QTime::currentTime();
    model.append(QStringLiteral("Connected"));
    const QTime after = QTime::currentTime();
    // The first 12 characters are the time alone, as in 14:03:07:045; the colon and space after it
    // are cut off. Here the milliseconds follow a colon.
    const QTime stamped = QTime::fromString(model.line(0).left(12), QStringLiteral("hh:mm:ss:zzz"));
    QVERIFY2(stamped >= before && stamped <= after, qPrintable(model.line(0)));
}

void TestLog::rangeTextAndCopy_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<QList<int>>("rows");

    QTest::newRow("one line") << 5 << 2 << 2 << QList<int> {2};
    QTest::newRow("a range") << 5 << 1 << 3 << QList<int> {1, 2, 3};
    QTest::newRow("a range given backwards") << 5 << 3 << 1 << QList<int> {1, 2, 3};
    QTest::newRow("every line") << 5 << 0 << 4 << QList<int> {0, 1, 2, 3, 4};
    // Bounds that overlap the log are cut to it: 3 to 99 of five lines gives rows 3 and 4.
    QTest::newRow("past the end") << 5 << 3 << 99 << QList<int> {3, 4};
    QTest::newRow("before the start") << 5 << -5 << 1 << QList<int> {0, 1};
    QTest::newRow("after the end") << 5 << 7 << 9 << QList<int> {};
    // A range wholly outside the log gives nothing; cutting both bounds to row 0 would wrongly
    // return the first line.
    QTest::newRow("before the start only") << 5 << -3 << -1 << QList<int> {};
    QTest::newRow("empty log") << 0 << 0 << 0 << QList<int> {};
}

void TestLog::rangeTextAndCopy()
{
    QFETCH(int, lines);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QList<int>, rows);

    LogModel model;
    // The row number serves as the seconds of the stamp, so a row of this table must stay below 60
    // lines.
    for (int i = 0; i < lines; ++i)
        model.appendAt(QTime(9, 30, i), QStringLiteral("Ligne n°%1").arg(i));
    QStringList expected;
    // Row 3 gives "09:30:03:000: Ligne n°3": padded to two digits in the stamp, plain in the text.
    for (int row : rows)
        expected << QStringLiteral("09:30:%1:000: Ligne n°%2").arg(row, 2, 10, QLatin1Char('0')).arg(row);

    QCOMPARE(model.text(first, last), expected.join('\n'));

    // A copy of nothing leaves the clipboard as it was.
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("avant"));
    model.copy(first, last);
    QCOMPARE(clipboard->text(), rows.isEmpty() ? QStringLiteral("avant") : expected.join('\n'));
}

// First a burst without any turn of the event loop, which must give a single linesAdded; then
// lines a few milliseconds apart, which must be grouped by the batch interval without losing or
// repeating a row.
void TestLog::viewsHearOncePerBurst()
{
    LogModel model;
    QSignalSpy batches(&model, &LogModel::linesAdded);
    for (int i = 0; i < 1000; ++i)
        model.append(QStringLiteral("Document publié"));
    QCOMPARE(batches.count(), 0);
    QVERIFY(batches.wait());
    QCOMPARE(batches.count(), 1);

    QCOMPARE(model.rowCount(), 1000);

    // Lines coming one at a time, as a busy event gives them, are shown in
    // batches: at most one per interval, each with every row added since.
    // The gaps between batches can only grow on a loaded machine, never
    // shrink; a model that showed every line at once would give gaps of a
    // few milliseconds here.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QElapsedTimer clock;
    clock.start();
    QVector<qint64> batchTimesNs;
    // The spy records the arguments of each insertion but not when it came, so the times are taken
    // here as the signal is emitted.
    connect(&model, &QAbstractItemModel::rowsInserted, &model, [&] { batchTimesNs << clock.nsecsElapsed(); });
    int lines = 0;
    // Ends after 200 lines or ten seconds. The checks below use the number really appended, so a
    // slow machine tests fewer lines instead of failing.
    while (lines < 200 && !clock.hasExpired(10000)) {
        model.append(QStringLiteral("Déconnecté de MERLOX"));
        ++lines;
        QTest::qWait(2);
    }
    QTRY_COMPARE(model.rowCount(), 1000 + lines);
    // The timer's millisecond rounding aside.
    const qint64 shortestGapNs = (LogModel::BatchIntervalMs - 1) * qint64(1000000);
    for (int i = 1; i < batchTimesNs.size(); ++i) {
        const qint64 gap = batchTimesNs[i] - batchTimesNs[i - 1];
        QVERIFY2(gap >= shortestGapNs,
                 qPrintable(QStringLiteral("batch %1 came %2 ms after the one before").arg(i).arg(gap / 1e6)));
    }
    // Batches must follow each other without gap or overlap: one that covers rows 1000 to 1011 has
    // to be followed by one that starts at 1012, and the last must end at the last line.
    int next = 1000;
    for (const QList<QVariant> &batch : inserted) {
        QCOMPARE(batch.value(1).toInt(), next);
        next = batch.value(2).toInt() + 1;
    }
    QCOMPARE(next, 1000 + lines);
    // One linesAdded for each insertion; the extra 1 is the burst, which came before the insertion
    // spy existed.
    QCOMPARE(batches.count(), 1 + inserted.count());
}

void TestLog::runFileHasEveryLine_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("UTF-8 as it is") << QList<QByteArray> {"10:00:00:001: Connected",
                                                          "10:00:00:002: Déconnecté de MERLOX"}
                                    << QByteArray("10:00:00:001: Connected\n10:00:00:002: Déconnecté de MERLOX\n");
    // A line feed, a CR LF pair and a lone CR each become one backslash and an n, so a line of the
    // log is always one line of the file.
    QTest::newRow("line breaks inside stay on one line")
        << QList<QByteArray> {"10:00:00:001: <html>\n<body>\r\nErreur\r</body>", "10:00:00:002: suite"}
        << QByteArray("10:00:00:001: <html>\\n<body>\\nErreur\\n</body>\n10:00:00:002: suite\n");
    // Each line takes 117 to 120 bytes with its line feed, 358,890 in all.
    QList<QByteArray> many;
    QByteArray manyExpected;
    for (int i = 0; i < 3000; ++i) {
        many << "10:00:00:000: " + QByteArray::number(i) + ' ' + QByteArray(100, 'x');
        manyExpected += many.last() + '\n';
    }
    QTest::newRow("more than is gathered before a write") << many << manyExpected;
}

void TestLog::runFileHasEveryLine()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    // Neither "data" nor "logs" exists yet, so the constructor has to make both levels.
    const QString folder = dir.filePath(QStringLiteral("data/logs"));
    QString path;
    {
        RunLogFile file(folder, runStart);
        QVERIFY(file.isOpen());
        // Copied out because the last check needs the path after the object is gone.
        path = file.fileName();
        QCOMPARE(path, folder + '/' + runName(runStart));
        for (const QByteArray &line : lines)
            file.write(line);
        // Soon on disk, while the run goes on.
        QTRY_COMPARE(contents(path), expected);
    }
    // The object has been destroyed by now: closing must neither drop nor repeat what was already
    // on disk.
    QCOMPARE(contents(path), expected);
}

void TestLog::keepsTheLastRuns_data()
{
    QTest::addColumn<int>("earlier");
    QTest::addColumn<QStringList>("others");
    QTest::addColumn<QDateTime>("lastEarlierStart");

    const QStringList none;
    const QDateTime yesterday = runStart.addDays(-1);
    QTest::newRow("first run") << 0 << none << yesterday;
    QTest::newRow("19 earlier runs: all kept") << 19 << none << yesterday;
    QTest::newRow("20 earlier runs: the oldest goes") << 20 << none << yesterday;
    // The row names count on a KeptRuns of 20 that includes the new run: 19 of the 45 earlier
    // files may stay, so 26 go.
    QTest::newRow("45 earlier runs: the 26 oldest go") << 45 << none << yesterday;
    // None of these has the full date, time and millisecond form, though two end in .log; they
    // must be neither removed nor counted as runs.
    QTest::newRow("other files stay") << 25
                                      << QStringList {"notes.txt", "readme.log", "20260101-0900.log", "old.log.gz"}
                                      << yesterday;
    // The latest earlier file already has the name this start would give, so the new run must take
    // another and leave that file alone.
    QTest::newRow("a run of the same millisecond") << 20 << none << runStart;
}

void TestLog::keepsTheLastRuns()
{
    QFETCH(int, earlier);
    QFETCH(QStringList, others);
    QFETCH(QDateTime, lastEarlierStart);

    QTemporaryDir dir;
    const QString folder = dir.path();
    QStringList runs;
    // Oldest first and one hour apart, ending at lastEarlierStart itself when i is 0; the mid()
    // below relies on this order.
    for (int i = earlier - 1; i >= 0; --i)
        runs << runName(lastEarlierStart.addSecs(-3600 * i));
    for (const QString &name : runs + others) {
        QFile file(QDir(folder).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("10:00:00:000: Connected\n");
    }

    RunLogFile file(folder, runStart);
    QVERIFY(file.isOpen());
    const QString own = QFileInfo(file.fileName()).fileName();
    QVERIFY(!runs.contains(own));

    // Drops from the front, where the oldest are: 20 earlier runs give mid(1), while 19 or fewer
    // give mid(0) and keep them all.
    const QStringList kept = runs.mid(std::max(0, int(runs.size()) - (RunLogFile::KeptRuns - 1))) << own;
    QStringList expected = kept + others;
    expected.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), expected);
    // The earlier runs' files are left as they were.
    QCOMPARE(contents(QDir(folder).filePath(kept.first())),
             kept.size() > 1 ? QByteArray("10:00:00:000: Connected\n") : QByteArray());
}

void TestLog::unwritableFolderLeavesTheRunWithoutFile()
{
    QTemporaryDir dir;
    // A file where the folder should be: no one can make the folder, not
    // even the superuser.
    const QString blocker = dir.filePath(QStringLiteral("data"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // Must come before the constructor that logs the message; Qt Test also fails the test if the
    // message never arrives.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Run log: cannot make the folder")));
    RunLogFile run(blocker + QStringLiteral("/logs"), runStart);
    QVERIFY(!run.isOpen());
    QCOMPARE(run.fileName(), QString());
    // Writing and flushing without a file must do nothing; the listing below shows that the
    // blocking file is still the only entry.
    run.write("10:00:00:000: Connected");
    run.flush();
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList {"data"});
}

// rangeTextAndCopy needs the clipboard and so a QGuiApplication, which the guiless variant would
// not create.
QTEST_MAIN(TestLog)
#include "tst_log.moc"
