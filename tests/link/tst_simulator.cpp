#include "discovery/announcement.h"
#include "link/scoringserverlink.h"

#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

// The link against the scoring-server simulator, as a rehearsal has it.
class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void streams_data();
    void streams();
    void takesTheNextConnection_data();
    void takesTheNextConnection();
    void comesBackAfterAPause();
    void announces();

private:
    quint16 start(const QStringList &args);
    QProcess simulator;
};

quint16 TestSimulator::start(const QStringList &args)
{
    simulator.start(QStringLiteral(SIMULATOR_PATH), args);
    if (!simulator.waitForStarted() || !simulator.waitForReadyRead(10000))
        return 0;
    const QByteArray line = simulator.readLine().trimmed();
    return line.startsWith("PORT ") ? quint16(line.mid(5).toUInt()) : 0;
}

void TestSimulator::cleanup()
{
    if (simulator.state() != QProcess::NotRunning) {
        simulator.kill();
        simulator.waitForFinished();
    }
}

void TestSimulator::streams_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<int>>("sequences");

    QTest::newRow("compact") << QStringList {} << QList<int> {1, 2, 3, 4, 5, 6};
    QTest::newRow("line feeds") << QStringList {"--line-ends", "lf"} << QList<int> {1, 2, 3, 4, 5, 6};
    QTest::newRow("carriage return and line feed")
        << QStringList {"--line-ends", "crlf"} << QList<int> {1, 2, 3, 4, 5, 6};
    QTest::newRow("malformed frames mixed in") << QStringList {"--malformed-every", "3"} << QList<int> {1, 2, 4, 5};
}

void TestSimulator::streams()
{
    QFETCH(QStringList, args);
    QFETCH(QList<int>, sequences);

    // The simulator ends the connection after its last document: the end
    // comes after everything it sent.
    const quint16 port
        = start(args + QStringList {"--count", "6", "--rate", "0", "--announce-interval", "0", "--quit-when-done"});
    QVERIFY(port);
    ScoringServerLink link;
    link.setRetryBase(3600 * 1000);
    QSignalSpy docs(&link, &ScoringServerLink::jsonDocUpdate);
    QSignalSpy ended(&link, &ScoringServerLink::disconnected);
    link.onServerAddressChanged("127.0.0.1", port);
    link.connectToServer();
    QVERIFY(ended.wait(10000));
    QCOMPARE(docs.size(), sequences.size());
    const QStringList types = {"ranking", "position", "matches"};
    for (int i = 0; i < docs.size(); ++i) {
        const QJsonObject doc = docs.at(i).at(0).value<QJsonDocument>().object();
        QCOMPARE(doc.value("sequence").toInt(), sequences.at(i));
        QCOMPARE(doc.value("dataType").toString(), types.at((sequences.at(i) - 1) % 3));
    }
    QVERIFY(
        QJsonDocument::fromJson(QJsonDocument(docs.at(0).at(0).value<QJsonDocument>()).toJson(QJsonDocument::Compact))
            .object()
            .value("ranking")
            .toArray()
            .size()
        == 128);
}

namespace {

QList<int> sequencesOf(const QSignalSpy &docs)
{
    QList<int> out;
    for (const QList<QVariant> &args : docs)
        out << args.at(0).value<QJsonDocument>().object().value("sequence").toInt();
    return out;
}

QList<int> oneTo(int last)
{
    QList<int> out;
    for (int n = 1; n <= last; ++n)
        out << n;
    return out;
}

// The attempts that failed, as the console has them.
int failedAttempts = 0;
void countFailures(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    failedAttempts += type == QtCriticalMsg && text == QLatin1String("Cannot connect to MERLOX !");
}

} // namespace

void TestSimulator::takesTheNextConnection_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("orderly close") << QStringList {};
    QTest::newRow("reset") << QStringList {"--reset"};
    // The cut frame opens the next connection whole; its first half must
    // not spoil it.
    QTest::newRow("close in the middle of a frame") << QStringList {"--mid-frame"};
    QTest::newRow("reset in the middle of a frame") << QStringList {"--mid-frame", "--reset"};
}

void TestSimulator::takesTheNextConnection()
{
    // The server ends each connection after three documents and takes the
    // next one: one request, and the whole event arrives in order.
    QFETCH(QStringList, args);
    const quint16 port = start(
        args
        + QStringList {"--rate", "0", "--close-after", "3", "--continue", "--count", "9", "--announce-interval", "0"});
    QVERIFY(port);
    ScoringServerLink link;
    link.setRetryBase(20);
    QSignalSpy docs(&link, &ScoringServerLink::jsonDocUpdate);
    QSignalSpy popups(&link, &ScoringServerLink::logError);
    QSignalSpy up(&link, &ScoringServerLink::connected);
    link.onServerAddressChanged("127.0.0.1", port);
    link.connectToServer();
    QTRY_COMPARE_WITH_TIMEOUT(docs.size(), 9, 10000);
    QCOMPARE(sequencesOf(docs), oneTo(9));
    QCOMPARE(up.size(), 3);
    // Each drop is an outage of its own, told once.
    QCOMPARE(popups.size(), 2);
}

void TestSimulator::comesBackAfterAPause()
{
    // The server ends the connection and closes its port for two seconds,
    // as a restart does: the link tries again with growing waits, quietly,
    // and is back soon after the port opens.
    const quint16 port = start({"--rate", "0", "--close-after", "2", "--continue", "--count", "4", "--pause", "2000",
                                "--announce-interval", "0"});
    QVERIFY(port);
    ScoringServerLink link;
    link.setRetryBase(200);
    QSignalSpy docs(&link, &ScoringServerLink::jsonDocUpdate);
    QSignalSpy popups(&link, &ScoringServerLink::logError);
    QStringList lines;
    connect(&link, &ScoringServerLink::log, this, [&](const QString &line) { lines << line; });
    failedAttempts = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countFailures);
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    link.onServerAddressChanged("127.0.0.1", port);
    link.connectToServer();
    // The longest the link may wait once the port is open again is about
    // as long as it has been down.
    QTRY_COMPARE_WITH_TIMEOUT(docs.size(), 4, 15000);
    QCOMPARE(sequencesOf(docs), oneTo(4));
    QCOMPARE(popups.size(), 1);
    // Waits of 0.2, 0.4, 0.8 and 1.6 s cover the two seconds: a few
    // attempts, not one every 200 ms.
    QVERIFY2(failedAttempts >= 1 && failedAttempts <= 5, qPrintable(QString::number(failedAttempts)));
    QVERIFY2(lines.last().startsWith(QStringLiteral("Liaison avec MERLOX rétablie après ")),
             qPrintable(lines.join('|')));
}

void TestSimulator::announces()
{
    QUdpSocket receiver;
    QVERIFY(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = start({"--announce-port", QString::number(receiver.localPort()), "--announce-interval", "100",
                                "--announce-host", "salle-é.local"});
    QVERIFY(port);
    QTRY_VERIFY(receiver.hasPendingDatagrams());
    QByteArray datagram(int(receiver.pendingDatagramSize()), Qt::Uninitialized);
    receiver.readDatagram(datagram.data(), datagram.size());
    Announcement a;
    QVERIFY(parseAnnouncement(datagram, &a));
    QCOMPARE(a.host, QStringLiteral("salle-é.local"));
    QCOMPARE(a.port, int(port));
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
