#include "delivery/diskhealth.h"

#include <QtTest>

namespace {

// Plays steps on the health, each one a word: "in" the file in use (opened,
// or replaced after damage); "fail:R@T" a failure for reason R at time T
// that may pass, "fatal:R@T" one that will not; "written" what memory held
// went to the file; "tried@T" a try of the disk; "refused" and "taken" what
// memory holds refused or taken by the disk; "closed"; "tell" what the
// operator is told at the end of a call. Returns what the console and the
// operator heard: "console R", "failed R", "restored".
QStringList play(DiskHealth &health, const QString &steps)
{
    QStringList heard;
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString word = step.section(QLatin1Char(':'), 0, 0).section(QLatin1Char('@'), 0, 0);
        const QString reason = step.section(QLatin1Char(':'), 1).section(QLatin1Char('@'), 0, 0);
        const qint64 at = step.section(QLatin1Char('@'), 1).toLongLong();
        if (word == QLatin1String("in")) {
            health.backInUse();
        } else if (word == QLatin1String("fail") || word == QLatin1String("fatal")) {
            if (health.fail(reason, word == QLatin1String("fail"), at))
                heard << QStringLiteral("console ") + reason;
        } else if (word == QLatin1String("written")) {
            health.writtenOut();
        } else if (word == QLatin1String("tried")) {
            health.tried(at);
        } else if (word == QLatin1String("refused") || word == QLatin1String("taken")) {
            health.writeOutTried(word == QLatin1String("taken"));
        } else if (word == QLatin1String("closed")) {
            health.closed();
        } else if (word == QLatin1String("tell")) {
            if (health.takeFailureToTell())
                heard << QStringLiteral("failed ") + health.error();
            if (health.takeRestoredToTell())
                heard << QStringLiteral("restored");
        } else {
            qFatal("unknown step %s", qPrintable(step));
        }
    }
    return heard;
}

} // namespace

// The disk's health: a failure is told once until the disk works again, and
// the console reads a lasting one once; the disk is tried again at its
// interval, or at once where a removal has just gone through.
class TestDiskHealth : public QObject
{
    Q_OBJECT

private slots:
    void toldOnce_data();
    void toldOnce();
    void triedAgain_data();
    void triedAgain();
};

void TestDiskHealth::toldOnce_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QStringList>("heard");

    QTest::newRow("a failure") << "in fail:full tell" << QStringList {"console full", "failed full"};
    QTest::newRow("the same failure again: heard of no more")
        << "in fail:full tell fail:full tell fatal:full tell" << QStringList {"console full", "failed full"};
    QTest::newRow("another reason: on the console, not told again")
        << "in fail:full tell fail:busy tell" << QStringList {"console full", "failed full", "console busy"};
    QTest::newRow("written out: restored")
        << "in fail:full tell written tell" << QStringList {"console full", "failed full", "restored"};
    // Told at the end of the call, with the reason as it is then.
    QTest::newRow("failed and written out within one call: both told, in order")
        << "in fail:full written tell" << QStringList {"console full", "failed ", "restored"};
    QTest::newRow("failed again once restored: told again")
        << "in fail:full tell written tell fail:full tell"
        << QStringList {"console full", "failed full", "restored", "console full", "failed full"};
    QTest::newRow("written out with no failure told: nothing") << "in written tell" << QStringList {};
    // A damaged file replaced is in use, but what memory held is not
    // written yet: the failure is not taken back.
    QTest::newRow("in use again after damage: restored only once written")
        << "in fail:full tell in tell fail:full tell written tell"
        << QStringList {"console full", "failed full", "console full", "restored"};
    QTest::newRow("closed before it was told: nothing told")
        << "in fail:full closed tell" << QStringList {"console full"};
    QTest::newRow("after a close, the same failure is told again")
        << "in fail:full tell closed fail:full tell"
        << QStringList {"console full", "failed full", "console full", "failed full"};
}

void TestDiskHealth::toldOnce()
{
    QFETCH(QString, steps);
    QFETCH(QStringList, heard);

    DiskHealth health;
    QCOMPARE(play(health, steps), heard);
}

void TestDiskHealth::triedAgain_data()
{
    // The retry interval is 1000 ms.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<bool>("tryDue"); // at an append
    QTest::addColumn<bool>("closing");
    QTest::addColumn<bool>("removalsTaken");
    QTest::addColumn<bool>("writeOutDue"); // at a removal, a refusal or the close

    QTest::newRow("within the interval") << "in fail:full@0" << qint64(999) << false << false << false << false;
    QTest::newRow("at the interval") << "in fail:full@0" << qint64(1000) << true << false << false << true;
    QTest::newRow("the interval counts from the last try")
        << "in fail:full@0 tried@900" << qint64(1500) << false << false << false << false;
    QTest::newRow("a failure that will not pass is not tried")
        << "in fatal:full@0" << qint64(5000) << false << false << false << true;
    QTest::newRow("in use: nothing to try") << "in" << qint64(5000) << false << false << false << true;
    QTest::newRow("closing: written out at once") << "in fail:full@0" << qint64(10) << false << true << false << true;
    QTest::newRow("a removal taken: what memory holds follows at once")
        << "in fail:full@0" << qint64(10) << false << false << true << true;
    QTest::newRow("a removal taken after the disk refused what memory holds: waits")
        << "in fail:full@0 refused" << qint64(10) << false << false << true << false;
    QTest::newRow("the disk took what memory holds: a removal taken writes it out at once")
        << "in fail:full@0 refused taken" << qint64(10) << false << false << true << true;
    QTest::newRow("a failure while in use forgets the refusal")
        << "in fail:full@0 refused in fail:full@5" << qint64(10) << false << false << true << true;
    QTest::newRow("a failure while failed keeps it")
        << "in fail:full@0 refused fail:busy@5" << qint64(10) << false << false << true << false;
}

void TestDiskHealth::triedAgain()
{
    QFETCH(QString, steps);
    QFETCH(qint64, now);
    QFETCH(bool, tryDue);
    QFETCH(bool, closing);
    QFETCH(bool, removalsTaken);
    QFETCH(bool, writeOutDue);

    DiskHealth health;
    health.setRetryInterval(1000);
    play(health, steps);
    QCOMPARE(health.tryDue(now), tryDue);
    QCOMPARE(health.writeOutDue(now, closing, removalsTaken), writeOutDue);
}

QTEST_GUILESS_MAIN(TestDiskHealth)
#include "tst_diskhealth.moc"
