/*
 * Checks how dropped frames are gathered into at most one report line a second, and the French
 * wording of that line. A table of timed steps is played on a DropReport in the order the link
 * uses it: a drop is noted, then its line is either taken at once or left for one timer set to the
 * moment it falls due. The time is passed in as milliseconds, so no clock and no event loop take
 * part.
 */
#include "link/dropreport.h"

#include <QtTest>

// One step of a stream: at a moment, a frame dropped ('u' unreadable, 'o'
// oversized) or the link's timer firing ('t').
struct Step
{
    qint64 ms;
    char what;
};
using Steps = QVector<Step>;
// addColumn and QFETCH work through Qt's metatypes, so the test data cannot hold Steps without
// this.
Q_DECLARE_METATYPE(Steps)

class TestDropReport : public QObject
{
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
    void text_data();
    void text();
};

void TestDropReport::lines_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QStringList>("lines"); // "ms: text"

    QTest::newRow("first drop told at once")
        << Steps {{500, 'u'}} << QStringList {"500: Document MERLOX ignoré: 1 illisible"};
    QTest::newRow("a burst within the second waits for the timer, counted")
        << Steps {{0, 'u'}, {10, 'u'}, {20, 'o'}, {30, 'u'}, {1000, 't'}}
        << QStringList {"0: Document MERLOX ignoré: 1 illisible",
                        "1000: Documents MERLOX ignorés: 2 illisibles, 1 trop long"};
    QTest::newRow("a drop after a quiet second is told at once")
        << Steps {{0, 'o'}, {2500, 'o'}}
        << QStringList {"0: Document MERLOX ignoré: 1 trop long", "2500: Document MERLOX ignoré: 1 trop long"};
    // The drop at 999 sets the timer to 1000, where it is told. The one at 1001 comes 1 ms after
    // that line, so it stays pending and two lines are expected.
    QTest::newRow("a drop just after a timed line waits a whole second")
        << Steps {{0, 'u'}, {999, 'u'}, {1000, 't'}, {1001, 'u'}}
        << QStringList {"0: Document MERLOX ignoré: 1 illisible", "1000: Document MERLOX ignoré: 1 illisible"};
    QTest::newRow("never more than one line a second")
        << Steps {{0, 'u'}, {100, 'u'}, {1000, 't'}, {1100, 'u'}, {1500, 'u'}, {2000, 't'}}
        << QStringList {"0: Document MERLOX ignoré: 1 illisible", "1000: Document MERLOX ignoré: 1 illisible",
                        "2000: Documents MERLOX ignorés: 2 illisibles"};
}

void TestDropReport::lines()
{
    QFETCH(Steps, steps);
    QFETCH(QStringList, lines);

    // Plays the link's part: a due drop is told at once, otherwise the timer
    // is set for when it may be.
    DropReport report;
    QStringList told;
    // -1 means that no timer is set. A timer once set is not moved by further drops: in the last
    // row above, the drop at 1100 sets it to 2000 and the one at 1500 only adds to the count.
    qint64 timerAt = -1;
    for (const Step &step : steps) {
        if (step.what == 't') {
            // A scripted 't' must fall exactly where msUntilDue put the timer, so the computed
            // wait is checked here as well.
            QCOMPARE(step.ms, timerAt);
            timerAt = -1;
            if (report.hasPending())
                told << QStringLiteral("%1: %2").arg(step.ms).arg(report.take(step.ms));
            continue;
        }
        const bool due = step.what == 'u' ? report.noteUnreadable(step.ms) : report.noteOversized(step.ms);
        if (due)
            told << QStringLiteral("%1: %2").arg(step.ms).arg(report.take(step.ms));
        else if (timerAt < 0)
            timerAt = step.ms + report.msUntilDue(step.ms);
    }
    QCOMPARE(told, lines);
}

void TestDropReport::text_data()
{
    QTest::addColumn<int>("unreadable");
    QTest::addColumn<int>("oversized");
    QTest::addColumn<QString>("text");
    QTest::newRow("one unreadable") << 1 << 0 << "Document MERLOX ignoré: 1 illisible";
    QTest::newRow("one oversized") << 0 << 1 << "Document MERLOX ignoré: 1 trop long";
    QTest::newRow("many of both") << 12 << 3 << "Documents MERLOX ignorés: 12 illisibles, 3 trop longs";
    QTest::newRow("one of each") << 1 << 1 << "Documents MERLOX ignorés: 1 illisible, 1 trop long";
}

void TestDropReport::text()
{
    QFETCH(int, unreadable);
    QFETCH(int, oversized);
    QFETCH(QString, text);
    QCOMPARE(DropReport::text(unreadable, oversized), text);
}

QTEST_GUILESS_MAIN(TestDropReport)
#include "tst_dropreport.moc"
