/*
 * Checks that reports are gathered in the order told, with a single waiting count, and handed over
 * in batches a minimum interval apart. Short text scripts stand for the reports: one helper writes
 * a script straight into a batch, another tells it through a publisher's signals, and a third
 * turns a batch back into script words, so that both routes can be compared as string lists. The
 * first test needs no event loop; the others let it run, since batches leave in a later turn than
 * the telling. Functions ending in _data fill the rows that Qt Test feeds to the test of the same
 * name.
 */
#include "common/localclock.h"
#include "publish/publisher.h"
#include "publish/reportbatch.h"
#include "publish/reportbatcher.h"

#include <QtTest>

namespace {

// A script of what a publisher tells, one report a step:
// "log:[<hh:mm:ss.zzz> ]<text>", "popup:<icon>|<title>|<content>",
// "status:<n>", "waiting:<n>", "account".
void tellInto(ReportBatch &batch, const QStringList &script)
{
    // Only the first colon parts the kind from the content, as section(':', 1) returns everything
    // after it, further colons included: "log:10:00:00.000 a: b | c" gives "log" and "10:00:00.000
    // a: b | c".
    for (const QString &step : script) {
        const QString kind = step.section(QLatin1Char(':'), 0, 0);
        const QString rest = step.section(QLatin1Char(':'), 1);
        if (kind == QLatin1String("log")) {
            // The stamp is optional and the parse decides. With "log:OK" the first word is no
            // time, so the QTime is invalid, the whole content is kept as the text, and the line
            // goes in with that invalid stamp.
            const QTime stamp = QTime::fromString(rest.section(QLatin1Char(' '), 0, 0), QStringLiteral("hh:mm:ss.zzz"));
            batch.addLine(stamp, stamp.isValid() ? rest.section(QLatin1Char(' '), 1) : rest);
        } else if (kind == QLatin1String("popup"))
            batch.addPopup(rest.section(QLatin1Char('|'), 0, 0).toInt(), rest.section(QLatin1Char('|'), 1, 1),
                           rest.section(QLatin1Char('|'), 2));
        else if (kind == QLatin1String("status"))
            batch.addLinkStatus(rest.toInt());
        else if (kind == QLatin1String("waiting"))
            batch.setWaitingCount(rest.toInt());
        else if (kind == QLatin1String("account"))
            batch.addAccountNeeded();
    }
}

// The same as the publisher does it: through its signals.
void tellThrough(Publisher &publisher, const QStringList &script)
{
    // Steps are split as in tellInto, but a line's content goes out whole: the signal carries no
    // stamp, so scripts for this route leave it out and the stamps must come from the receiving
    // side.
    for (const QString &step : script) {
        const QString kind = step.section(QLatin1Char(':'), 0, 0);
        const QString rest = step.section(QLatin1Char(':'), 1);
        if (kind == QLatin1String("log"))
            emit publisher.log(rest);
        else if (kind == QLatin1String("popup"))
            emit publisher.logError(rest.section(QLatin1Char('|'), 0, 0).toInt(), rest.section(QLatin1Char('|'), 1, 1),
                                    rest.section(QLatin1Char('|'), 2));
        else if (kind == QLatin1String("status"))
            emit publisher.linkStatusChanged(rest.toInt());
        else if (kind == QLatin1String("waiting"))
            emit publisher.waitingCountChanged(rest.toInt());
        else if (kind == QLatin1String("account"))
            emit publisher.accountNeeded();
    }
}

// The batch as the window's thread replays it, in the script's words; the
// waiting count, if any, last. Stamps are left out when `withStamps` is false.
QStringList replayed(const ReportBatch &batch, bool withStamps = true)
{
    QStringList told;
    for (const ReportBatch::Report &r : batch.reports()) {
        switch (r.kind) {
        case ReportBatch::Kind::Line:
            told << QStringLiteral("log:")
                    + (withStamps ? r.stamp.toString(QStringLiteral("hh:mm:ss.zzz")) + QLatin1Char(' ') : QString())
                    + r.text;
            break;
        case ReportBatch::Kind::Popup:
            // The first arg() fills %1 with the number; title and text then go in together in one
            // pass, so a "%3" inside a title would not be taken for a place to fill.
            told << QStringLiteral("popup:%1|%2|%3").arg(r.value).arg(r.title, r.text);
            break;
        case ReportBatch::Kind::LinkStatus:
            told << QStringLiteral("status:%1").arg(r.value);
            break;
        case ReportBatch::Kind::AccountNeeded:
            told << QStringLiteral("account");
            break;
        }
    }
    // The count is held apart from the ordered reports, so its place among them is not known here.
    // Its presence is asked for separately because zero is a count too: a script ending in
    // "waiting:0" must give "waiting:0" back.
    if (batch.hasWaitingCount())
        told << QStringLiteral("waiting:%1").arg(batch.waitingCount());
    return told;
}

// The stamps of the batch's lines, each between the two times; a turn of
// the local clock past midnight counts as going on.
bool stampsWithin(const ReportBatch &batch, const QTime &before, const QTime &after)
{
    // msecsTo() knows times of day only and turns negative past midnight. From 23:59:59.999 to
    // 00:00:00.001 it gives -86399998, below minus half a day, so a day is added and the result is
    // 2. A small negative such as -5 stays negative and counts as out of order.
    const auto since = [](const QTime &from, const QTime &to) {
        const int ms = from.msecsTo(to);
        return ms < -12 * 3600 * 1000 ? ms + 24 * 3600 * 1000 : ms;
    };
    // Both ends are inclusive, since a difference of zero passes. An invalid stamp fails before it
    // is used in any difference.
    for (const ReportBatch::Report &r : batch.reports())
        if (r.kind == ReportBatch::Kind::Line
            && (!r.stamp.isValid() || since(before, r.stamp) < 0 || since(r.stamp, after) < 0))
            return false;
    // A batch without lines gets here too, so a true result does not show that there were any.
    return true;
}

} // namespace

class TestReportBatch : public QObject
{
    Q_OBJECT

private slots:
    void keepsTheOrderAndTheLastWaitingCount_data();
    void keepsTheOrderAndTheLastWaitingCount();
    void oneBatchPerTurn_data();
    void oneBatchPerTurn();
    void aStreamGoesInBatchesAnIntervalApart();
};

void TestReportBatch::keepsTheOrderAndTheLastWaitingCount_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("nothing told") << QStringList() << QStringList();
    const QStringList document {"waiting:1", "log:09:05:03.007 Envoi des données sur internet...", "status:1",
                                "log:09:05:03.012 Réponse du site web MERLOX: OK", "waiting:0"};
    QTest::newRow("one document: the count ends where it went")
        << document
        << QStringList {"log:09:05:03.007 Envoi des données sur internet...", "status:1",
                        "log:09:05:03.012 Réponse du site web MERLOX: OK", "waiting:0"};
    // Sorting by stamp would put 23:59:59.999 last, and merging equal stamps would lose one of the
    // two lines at midnight.
    QTest::newRow("lines keep their own stamps, even out of order")
        << QStringList {"log:23:59:59.999 avant minuit", "log:00:00:00.000 après minuit", "log:00:00:00.000 même"}
        << QStringList {"log:23:59:59.999 avant minuit", "log:00:00:00.000 après minuit", "log:00:00:00.000 même"};
    // The same status is expected twice: unlike the waiting count, a repeated value is not folded
    // into one.
    QTest::newRow("a popup between its lines, the indicator each time it is told")
        << QStringList {"log:10:00:00.000 a", "status:-1", "popup:-1|Problème réseau|Impossible", "status:-1",
                        "log:10:00:00.001 b"}
        << QStringList {"log:10:00:00.000 a", "status:-1", "popup:-1|Problème réseau|Impossible", "status:-1",
                        "log:10:00:00.001 b"};
    // The count of 2 was told before the line, yet is expected after it, and the earlier 1 is
    // gone.
    QTest::newRow("the account asked for, in its place")
        << QStringList {"waiting:1", "account", "waiting:2", "log:10:00:00.000 c"}
        << QStringList {"account", "log:10:00:00.000 c", "waiting:2"};
    QTest::newRow("a count that comes back to where it was is still told")
        << QStringList {"waiting:3", "waiting:4", "waiting:3"} << QStringList {"waiting:3"};
    QTest::newRow("texts with the script's separators")
        << QStringList {"log:10:00:00.000 a: b | c", "popup:1|Titre: x|Contenu | y"}
        << QStringList {"log:10:00:00.000 a: b | c", "popup:1|Titre: x|Contenu | y"};
}

void TestReportBatch::keepsTheOrderAndTheLastWaitingCount()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, expected);
    ReportBatch batch;
    tellInto(batch, script);
    // In the row with nothing but counts no ordered report exists, so the count alone has to make
    // the batch non-empty.
    QCOMPARE(batch.isEmpty(), expected.isEmpty());
    QCOMPARE(replayed(batch), expected);
}

void TestReportBatch::oneBatchPerTurn_data()
{
    QTest::addColumn<QStringList>("firstTurn");
    QTest::addColumn<QStringList>("secondTurn");

    // No stamps in these rows: the lines get the time of the run, which cannot be written down
    // beforehand.
    QTest::newRow("two documents, then their answers")
        << QStringList {"waiting:1", "log:Envoi", "waiting:2"}
        << QStringList {"status:1", "log:OK", "waiting:1", "status:1", "log:OK", "waiting:0"};
    QTest::newRow("an outage told, then the site back")
        << QStringList {"log:Échec", "status:-1", "popup:-1|Problème réseau|Impossible"}
        << QStringList {"log:Le site web MERLOX répond de nouveau.", "status:1"};
    QTest::newRow("nothing in the second turn") << QStringList {"account"} << QStringList();
}

void TestReportBatch::oneBatchPerTurn()
{
    QFETCH(QStringList, firstTurn);
    QFETCH(QStringList, secondTurn);

    // Before the publisher: a batch still waiting goes as the batcher is
    // destroyed, after a failed check too.
    QList<ReportBatch> heard;
    Publisher publisher;
    auto *batcher = new ReportBatcher(&publisher);
    QSignalSpy batches(batcher, &ReportBatcher::reported);
    connect(batcher, &ReportBatcher::reported, this, [&heard](const ReportBatch &b) { heard << b; });

    // Told within one turn of the event loop: the batch leaves at the next,
    // each line with the local time it was told.
    const QTime before = localTimeNow();
    tellThrough(publisher, firstTurn);
    const QTime after = localTimeNow();
    // No event loop has run since the telling, so a batch sent directly from the signals would
    // already show here.
    QCOMPARE(batches.count(), 0);
    QVERIFY(batches.wait(5000));
    QCOMPARE(heard.size(), 1);
    ReportBatch expected;
    // Passing the script through a batch of its own drops superseded counts on this side as well:
    // "waiting:1", "log:Envoi", "waiting:2" replays as "log:Envoi", "waiting:2". These lines have
    // invalid stamps, so the comparison leaves stamps out and the real ones are checked apart.
    tellInto(expected, firstTurn);
    QCOMPARE(replayed(heard.first(), false), replayed(expected, false));
    QVERIFY(stampsWithin(heard.first(), before, after));

    tellThrough(publisher, secondTurn);
    if (secondTurn.isEmpty()) {
        // A turn with nothing told sends nothing: one more posted call,
        // handled after any batch would have been, shows it.
        bool turned = false;
        QMetaObject::invokeMethod(
            this, [&turned] { turned = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(turned);
        QCOMPARE(heard.size(), 1);
        return;
    }
    // wait() returns as soon as the signal comes; the five seconds are only the limit before the
    // test fails.
    QVERIFY(batches.wait(5000));
    QCOMPARE(heard.size(), 2);
    ReportBatch second;
    tellInto(second, secondTurn);
    QCOMPARE(replayed(heard.last(), false), replayed(second, false));
}

void TestReportBatch::aStreamGoesInBatchesAnIntervalApart()
{
    QList<ReportBatch> heard;
    // Filled together with the batches, so the same index in both lists belongs to the same batch.
    QList<qint64> heardAt;
    QElapsedTimer clock;
    Publisher publisher;
    auto *batcher = new ReportBatcher(&publisher);
    clock.start();
    connect(batcher, &ReportBatcher::reported, this, [&](const ReportBatch &b) {
        heard << b;
        heardAt << clock.elapsed();
    });

    // A document's lines every few milliseconds for three intervals, each
    // told in a turn of its own, with the times around its telling.
    const int count = 60;
    QList<QTime> before;
    QList<QTime> after;
    QTimer stream;
    stream.setInterval(5);
    // The size is read after the append, so numbering starts at 1: the first turn tells line "1"
    // and count 1, the last tells line "60" and count 60. The final checks rely on line number and
    // count being equal within a turn.
    connect(&stream, &QTimer::timeout, this, [&] {
        before << localTimeNow();
        emit publisher.log(QString::number(before.size()));
        emit publisher.waitingCountChanged(before.size());
        after << localTimeNow();
        if (before.size() == count)
            stream.stop();
    });
    stream.start();
    QTRY_COMPARE_WITH_TIMEOUT(after.size(), count, 20000);
    const auto linesHeard = [&heard] {
        int lines = 0;
        // Counts reports of every kind, which equals the lines here because the stream tells
        // nothing else that enters the ordered list; waiting counts stay outside it.
        for (const ReportBatch &b : qAsConst(heard))
            lines += int(b.reports().size());
        return lines;
    };
    // The end of the stream is not the end of the batches: the last one may still be waiting out
    // its interval.
    QTRY_COMPARE(linesHeard(), count);

    // Every line, in order, with the stamp of its telling; a few batches,
    // never closer than the interval (coarse timers may fire 5 % early).
    int line = 0;
    for (int i = 0; i < heard.size(); ++i) {
        for (const ReportBatch::Report &r : heard.at(i).reports()) {
            QCOMPARE(r.text, QString::number(line + 1));
            // A batch of one line lets stampsWithin hold this line to the times around its own
            // telling, a far narrower window than that of the whole stream.
            ReportBatch one;
            one.addLine(r.stamp, r.text);
            QVERIFY(stampsWithin(one, before.at(line), after.at(line)));
            ++line;
        }
        QCOMPARE(heard.at(i).waitingCount(), line);
        if (i > 0)
            QVERIFY2(heardAt.at(i) - heardAt.at(i - 1) >= ReportBatcher::MinIntervalMs * 95 / 100,
                     qPrintable(QStringLiteral("batches %1 ms apart").arg(heardAt.at(i) - heardAt.at(i - 1))));
    }
    // 60 / 4 is 15, so at most 14 batches pass; one batch per line would give 60.
    QVERIFY2(heard.size() < count / 4, qPrintable(QStringLiteral("%1 batches").arg(heard.size())));
}

QTEST_GUILESS_MAIN(TestReportBatch)
#include "tst_reportbatch.moc"
