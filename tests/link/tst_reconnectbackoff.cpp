/*
 * Checks the wait between connection attempts, which doubles up to a cap and starts over after a
 * connection, and the French text for the length of an outage. The test passes the random number
 * for the jitter into nextDelay, so whole sequences of waits can be compared exactly. Each row
 * works on a new ReconnectBackoff, as its count of failures lives in the object.
 */
#include "link/reconnectbackoff.h"

#include <QtTest>

// What happens to the wait between attempts: 'f' a failed attempt with the
// lowest random number, 'F' with the highest, 's' a connection that came up.
class TestReconnectBackoff : public QObject
{
    Q_OBJECT

private slots:
    void delays_data();
    void delays();
    void jitterStaysWithinItsBounds();
    void downtime_data();
    void downtime();
};

using Delays = QList<int>;

void TestReconnectBackoff::delays_data()
{
    QTest::addColumn<int>("base");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<Delays>("delays");

    QTest::newRow("doubles from one second") << 1000 << "ffff" << Delays {1000, 2000, 4000, 8000};
    QTest::newRow("stops at thirty seconds")
        << 1000 << "fffffff" << Delays {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    // Doubling without a stop would overflow an int long before 200 failures; the expected waits
    // are five doubled ones and then 195 times 30000.
    QTest::newRow("many failures stay at the cap") << 1000 << QString(200, 'f') << [] {
        Delays d {1000, 2000, 4000, 8000, 16000};
        while (d.size() < 200)
            d << 30000;
        return d;
    }();
    // The 's' gives no delay of its own, so six steps yield five waits.
    QTest::newRow("a connection starts again from one second")
        << 1000 << "fffsff" << Delays {1000, 2000, 4000, 1000, 2000};
    // The cap is thirty times the base, not a fixed 30 s: with a base of 20 the sixth wait is 600
    // instead of 640.
    QTest::newRow("a shorter base keeps the shape, for tests")
        << 20 << "fffffffsf" << Delays {20, 40, 80, 160, 320, 600, 600, 20};
    // The tenth is added after the cap, so the longest wait is 30000 + 3000.
    QTest::newRow("highest jitter adds a tenth") << 1000 << "FFFFFF" << Delays {1100, 2200, 4400, 8800, 17600, 33000};
}

void TestReconnectBackoff::delays()
{
    QFETCH(int, base);
    QFETCH(QString, steps);
    QFETCH(Delays, delays);

    ReconnectBackoff backoff(base);
    Delays seen;
    for (const QChar step : steps) {
        if (step == 's')
            backoff.reset();
        else if (step == 'f')
            seen << backoff.nextDelay(0.0);
        else if (step == 'F')
            seen << backoff.nextDelay(0.9999999);
    }
    QCOMPARE(seen, delays);
}

void TestReconnectBackoff::jitterStaysWithinItsBounds()
{
    // Out-of-range numbers from a faulty source must not make a wait
    // negative or longer than its tenth.
    for (const double random : {-5.0, 0.0, 0.25, 0.5, 0.75, 1.0, 7.0}) {
        ReconnectBackoff backoff;
        for (int i = 0; i < 8; ++i) {
            // The shift goes up to 1000 << 7 = 128000, which fits an int, and the minimum cuts it
            // to 30000 from i = 5 on.
            const int plain = qMin(1000 << i, 30000);
            const int delay = backoff.nextDelay(random);
            QVERIFY2(delay >= plain && delay <= plain + plain / 10,
                     qPrintable(QStringLiteral("%1 after %2 failures with %3").arg(delay).arg(i).arg(random)));
        }
    }
}

void TestReconnectBackoff::downtime_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("under a second") << qint64(999) << "moins d'une seconde";
    QTest::newRow("seconds") << qint64(12400) << "12 s";
    QTest::newRow("minutes, seconds padded") << qint64(185000) << "3 min 05 s";
    // Smaller units are cut off, not rounded: 7 minutes and 59 seconds remain "07 min".
    QTest::newRow("hours, minutes padded") << qint64(2 * 3600000 + 7 * 60000 + 59000) << "2 h 07 min";
}

void TestReconnectBackoff::downtime()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(downtimeText(ms), text);
}

QTEST_APPLESS_MAIN(TestReconnectBackoff)
#include "tst_reconnectbackoff.moc"
