#include "announcement.h"
#include "scoringserverlink.h"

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
    void endsMidFrame_data();
    void endsMidFrame();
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

    const quint16 port = start(args + QStringList {"--count", "6", "--rate", "0", "--announce-interval", "0"});
    QVERIFY(port);
    ScoringServerLink link;
    QSignalSpy docs(&link, &ScoringServerLink::jsonDocUpdate);
    link.onServerAddressChanged("127.0.0.1", port);
    link.connectToServer();
    QTRY_COMPARE(docs.size(), sequences.size());
    QTest::qWait(50);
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

void TestSimulator::endsMidFrame_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("close") << false;
    QTest::newRow("reset") << true;
}

void TestSimulator::endsMidFrame()
{
    // Each connection gets two documents and half of a third; the half must
    // not spoil the first document of the next connection.
    QFETCH(bool, reset);
    QStringList args {"--rate", "0", "--close-after", "2", "--mid-frame", "--announce-interval", "0"};
    if (reset)
        args << "--reset";
    const quint16 port = start(args);
    QVERIFY(port);
    ScoringServerLink link;
    QSignalSpy docs(&link, &ScoringServerLink::jsonDocUpdate);
    QSignalSpy ended(&link, &ScoringServerLink::disconnected);
    QSignalSpy popups(&link, &ScoringServerLink::logError);
    link.onServerAddressChanged("127.0.0.1", port);
    for (int round = 1; round <= 2; ++round) {
        link.connectToServer();
        QTRY_COMPARE(ended.size(), round);
        QCOMPARE(popups.size(), round);
        QCOMPARE(popups.last().at(1).toString(), QStringLiteral("Déconnecté du serveur MERLOX"));
        QTRY_COMPARE(docs.size(), 2 * round);
    }
    for (int i = 0; i < 4; ++i)
        QCOMPARE(docs.at(i).at(0).value<QJsonDocument>().object().value("sequence").toInt(), 1 + i % 2);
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
