#ifdef _WIN32
// Before windows.h, which the fixtures include.
#include <winsock2.h>

#include <iphlpapi.h>
#endif

#include "bridge.h"
#include "recorder.h"
#include "sitestandin.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

namespace {

const QString User = QStringLiteral("bridge");
const QString Password = QStringLiteral("discovery-Secret");

QByteArray announcement(const QByteArray &host, const QByteArray &port)
{
    return "MERLOX,2.2,scoring," + host + ",tcp," + port + ",salle-1";
}

// A datagram that must not change the announced address: too few fields,
// a field 5 that is no base-10 int, or one that the NUL cuts short.
QByteArray malformed(QRandomGenerator &random)
{
    switch (random.bounded(10)) {
    case 0:
        return "MERLOX,2.2,scoring,10.9.9.9,tcp";
    case 1:
        return QByteArray();
    case 2:
        return ",,,,,";
    case 3:
        return announcement("10.9.9.9", "port");
    case 4:
        return announcement("10.9.9.9", "4294967296");
    case 5: {
        static const char cut[] = "MERLOX,2.2,scoring,10.9.9.9\0,tcp,5000,salle-1";
        return QByteArray(cut, sizeof cut - 1);
    }
    case 6:
        return announcement("10.9.9.9",
                            "\xff"
                            "5000");
    case 7:
        return announcement("10.9.9.9", random.bounded(2) ? "50 00" : "0x1388");
    case 8:
        return announcement("10.9.9.9", "5000x");
    default: {
        // Noise without a comma: never six fields.
        QByteArray noise(1 + random.bounded(512), Qt::Uninitialized);
        for (char &c : noise) {
            c = char(random.bounded(256));
            if (c == ',')
                c = ';';
        }
        return noise;
    }
    }
}

#ifdef Q_OS_WIN
// The stack's count of datagrams that came in and were thrown away other than
// for want of a listener, a full receive buffer among them: Windows does not
// count that one apart.
qint64 udpReceiveBufferErrors()
{
    MIB_UDPSTATS stats;
    return GetUdpStatisticsEx(&stats, AF_INET) == NO_ERROR ? qint64(stats.dwInErrors) : -1;
}
#else
// The kernel's count of datagrams that found a full receive buffer, in this
// network namespace.
qint64 udpReceiveBufferErrors()
{
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    if (!snmp.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = snmp.readAll().split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (!lines.at(i).startsWith("Udp: ") || !lines.at(i + 1).startsWith("Udp: "))
            continue;
        const QList<QByteArray> names = lines.at(i).simplified().split(' ');
        const QList<QByteArray> values = lines.at(i + 1).simplified().split(' ');
        const int at = names.indexOf("RcvbufErrors");
        return at > 0 && at < values.size() ? values.at(at).toLongLong() : -1;
    }
    return -1;
}
#endif

} // namespace

// The discovery listener on the fixed port, in its thread, wired to the
// link and the view controller: runs only in a private network namespace.
class TestDiscoveryFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void malformedFloodReportsOnlyGoodChanges();
};

void TestDiscoveryFaults::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");
    useTestSettingsIdentity();
    QSettings().clear();
    QVERIFY(QDir(Publisher::defaultQueueFolder()).removeRecursively());
}

void TestDiscoveryFaults::malformedFloodReportsOnlyGoodChanges()
{
    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    ConsoleCapture console;
    BridgeOptions options;
    options.discovery = true;
    Bridge bridge(options);
    bridge.useSite(site.url(), User, Password);
    QTRY_VERIFY(console.lines().contains(QStringLiteral("UDP listener started")));

    // What the operator is shown of the announced server, every time the
    // listener reports.
    QStringList shown;
    QSignalSpy reported(&bridge.viewController, &ViewController::merloxPortChanged);
    QObject::connect(&bridge.viewController, &ViewController::merloxPortChanged, &bridge.viewController,
                     [&](int port) { shown << bridge.viewController.merloxHost() + '|' + QString::number(port); });

    const qint64 before = residentKb();
    const qint64 dropsBefore = udpReceiveBufferErrors();
    QVERIFY(dropsBefore >= 0);
    QUdpSocket sender;
    const auto send = [&](const QByteArray &datagram) {
        return sender.writeDatagram(datagram, QHostAddress::LocalHost, 5433) == datagram.size();
    };

    // Rounds small enough for the socket's receive buffer: malformed
    // datagrams, the last good announcement again (no news), a new one, more
    // malformed ones; the next round waits for the new one to be reported.
    QRandomGenerator random(2026);
    const int total = 10000;
    const int perRound = 24;
    int sent = 0;
    QStringList expected;
    QByteArray last;
    for (int round = 0; sent < total; ++round) {
        // The port changes every round, the host every fourth; every fifth
        // port has white space around it.
        const QByteArray host = "10.0." + QByteArray::number(round / 200) + '.' + QByteArray::number(round % 200 / 4);
        const int port = 5000 + round % 4;
        const QByteArray portText = round % 5 ? QByteArray::number(port) : ' ' + QByteArray::number(port) + ' ';
        const QByteArray good = announcement(host, portText);
        const int count = qMin(perRound, total - sent);
        for (int i = 0; i < count; ++i) {
            if (i == count / 2) {
                if (!last.isEmpty())
                    QVERIFY(send(last));
                QVERIFY(send(good));
            }
            // Now and then one as large as a datagram can be.
            QVERIFY(send(i == 0 && round % 10 == 0 ? QByteArray(65000, 'x') + ",a,b,c" : malformed(random)));
            ++sent;
        }
        last = good;
        expected << QString::fromLatin1(host) + '|' + QString::number(port);
        while (shown.size() < expected.size())
            QVERIFY2(reported.wait(5000), qPrintable(QStringLiteral("round %1").arg(round)));
    }
    QCOMPARE(sent, total);

    // The scoring server itself announces now: the link connects to it and
    // its document is published.
    Simulator simulator({"--count", "1", "--rate", "0", "--announce-port", "5433", "--announce-interval", "100"});
    QVERIFY(simulator.port());
    expected << QStringLiteral("127.0.0.1|%1").arg(simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), expected.size(), 5000);
    QCOMPARE(shown, expected);
    QCOMPARE(bridge.viewController.merloxHost(), QStringLiteral("127.0.0.1"));

    AccountRecorder cloudEvents(&bridge.account);
    emit bridge.viewController.connectToServer();
    QTRY_COMPARE_WITH_TIMEOUT(cloudEvents.events.count(QStringLiteral("log:Réponse du site web MERLOX: OK")), 1, 10000);
    QCOMPARE(site.requests().size(), 1);
    QCOMPARE(postedData(site.requests().first()), simulatedDocument(1));
    // Repeated announcements of the same server are no news.
    QCOMPARE(shown, expected);

    // Every datagram reached the listener's socket: none was lost to a full
    // buffer, so each malformed one was read and dropped.
    QCOMPARE(udpReceiveBufferErrors(), dropsBefore);
    const qint64 growth = residentKb() - before;
    qInfo("%d malformed datagrams among %d good ones: resident memory growth %lld KB", total, int(expected.size()) - 1,
          growth);
    QVERIFY2(growth < 16 * 1024, qPrintable(QString::number(growth)));
}

QTEST_GUILESS_MAIN(TestDiscoveryFaults)
#include "tst_discoveryfaults.moc"
