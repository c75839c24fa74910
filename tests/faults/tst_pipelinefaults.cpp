#include "bridge.h"
#include "recorder.h"
#include "sitestandin.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>

// Runs a helper that checks with the test macros, and ends the test when
// one of its checks failed.
#define CHECKED(call)                                                                                                  \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {

const QString User = QStringLiteral("bridge");
const QString Password = QString::fromUtf8("s3cret&=+ é");
const QString Host = QStringLiteral("127.0.0.1");

const QString Sending = QStringLiteral("log:Envoi des données sur internet...");
const QString Published = QStringLiteral("log:Réponse du site web MERLOX: OK");
const QStringList NoNetwork = {
    QStringLiteral("log:Les données n'ont pas été postées. Impossible de sortir sur internet."),
    QStringLiteral("status:-1"),
    QStringLiteral("popup:-1|Problème réseau|Impossible de sortir sur internet. Vérifiez que cet ordinateur est "
                   "connecté à internet."),
};

int statusChanges(const CloudRecorder &recorder)
{
    return int(recorder.events.filter(QRegularExpression(QStringLiteral("^status:"))).size());
}

// The publisher's reports of the replies: its events without the lines that
// tell of a request being sent, which may fall between two replies.
QStringList replyReports(const CloudRecorder &recorder)
{
    QStringList events = recorder.events;
    events.removeAll(Sending);
    return events;
}

// Reports of `size` events each, one per reply, in a fixed order: replies to
// requests in flight together may finish in any order.
QStringList sortedReplies(const QStringList &events, int size)
{
    QStringList replies;
    for (int at = 0; at + size <= events.size(); at += size)
        replies << events.mid(at, size).join(QLatin1Char('\n'));
    replies.sort();
    return replies;
}

// What the publisher reports of one reply, by what the site did.
QStringList replyReport(const QString &site, const QString &url)
{
    if (site == QLatin1String("500"))
        return {QStringLiteral("status:1"),
                QStringLiteral("log:Réponse du site web MERLOX: 500:Error transferring %1 - server replied: Internal "
                               "Server Error")
                    .arg(url)};
    if (site == QLatin1String("401"))
        return {QStringLiteral("log:Accès refusé"), QStringLiteral("status:0"),
                QStringLiteral("log:Mauvais identifiants."),
                QStringLiteral("popup:0|Problème identifiants|Vous n'êtes pas autorisés à poster sous cet identifiant "
                               "ou le mot de passe n'est pas valide.")};
    if (site == QLatin1String("404"))
        return {QStringLiteral("status:0"), QStringLiteral("log:Impossible de trouver l'URL ") + url,
                QStringLiteral("popup:0|Adresse introuvable|") + url};
    if (site == QLatin1String("302"))
        return {QStringLiteral("status:1"), QStringLiteral("log:Réponse du site web MERLOX: 302:Unknown error")};
    if (site == QLatin1String("hang"))
        return NoNetwork;
    return {QStringLiteral("log:OK"), QStringLiteral("status:1"), Published};
}

// Checks that the site received the simulator's documents `first`..`last`
// of one connection, each once and intact, from request `from` on.
void checkPublished(const QList<QJsonObject> &requests, int from, int first, int last, int status = 200)
{
    QCOMPARE(requests.size(), from + last - first + 1);
    for (int sequence = first; sequence <= last; ++sequence) {
        const QJsonObject &request = requests.at(from + sequence - first);
        QCOMPARE(request.value(QStringLiteral("status")).toInt(), status);
        QCOMPARE(request.value(QStringLiteral("path")).toString(), QStringLiteral("/merlox") + simulatedPath(sequence));
        QCOMPARE(postedData(request), simulatedDocument(sequence));
    }
}

// Sorts the site's requests of one connection by the sequence number of the
// document they carried: they are sent together and may arrive in any order.
QList<QJsonObject> bySequence(QList<QJsonObject> requests, int from)
{
    const auto sequence = [](const QJsonObject &request) {
        return QJsonDocument::fromJson(postedData(request)).object().value(QStringLiteral("sequence")).toInt();
    };
    std::stable_sort(requests.begin() + from, requests.end(),
                     [&](const QJsonObject &a, const QJsonObject &b) { return sequence(a) < sequence(b); });
    return requests;
}

// A port of loopback that nobody listens on.
int closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A peer that sends `total` bytes that never hold the frame terminator, then
// `after`. The bytes waiting to be written stay bounded.
class EndlessPeer : public QTcpServer
{
public:
    EndlessPeer(qint64 total, const QByteArray &after)
        : m_total(total)
        , m_after(after)
    {
        // Document-like text with line feeds, as a peer gone wrong might send.
        const QByteArray line = QByteArrayLiteral("{\"nom\":\"Hélène Lefèvre\",\"scores\":[10,9,9,8,10,7]},\n");
        while (m_chunk.size() < 1024 * 1024)
            m_chunk += line;
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            m_socket = nextPendingConnection();
            connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { feed(); });
            feed();
        });
    }
    qint64 sent() const { return m_sent; }

private:
    void feed()
    {
        while (m_sent < m_total && m_socket->bytesToWrite() < 4 * 1024 * 1024) {
            const qint64 n = qMin<qint64>(m_chunk.size(), m_total - m_sent);
            m_socket->write(m_chunk.constData(), n);
            m_sent += n;
        }
        if (m_sent == m_total && !m_after.isEmpty()) {
            m_socket->write(m_after);
            m_after.clear();
        }
    }

    qint64 m_total;
    QByteArray m_after;
    QByteArray m_chunk;
    QTcpSocket *m_socket = nullptr;
    qint64 m_sent = 0;
};

} // namespace

// The bridge's link in its thread and its publisher, wired as start-up does,
// against the scoring-server simulator and the results-site stand-in when
// one of them misbehaves.
class TestPipelineFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void connectionCutMidFrame_data();
    void connectionCutMidFrame();
    void frameWithoutEnd_data();
    void frameWithoutEnd();
    void siteFaultsThenBack();
    void siteDownForABurst();
    void siteSlowerThanTheServer();
};

void TestPipelineFaults::initTestCase()
{
    useTestSettingsIdentity();
    // The publisher writes every document it posts to the console: hundreds
    // of lines of tens of KB here, left out of the test's own output.
    static const QtMessageHandler testOutput = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (type == QtDebugMsg && text.size() > 1000 && (text.startsWith('{') || text.startsWith('[')))
            return;
        testOutput(type, context, text);
    });
    qInfo("document sizes: ranking %d, position %d, matches %d bytes", int(simulatedDocument(1).size()),
          int(simulatedDocument(2).size()), int(simulatedDocument(3).size()));
}

void TestPipelineFaults::init()
{
    QSettings().clear();
}

void TestPipelineFaults::connectionCutMidFrame_data()
{
    QTest::addColumn<QStringList>("simulatorOptions");
    QTest::addColumn<QString>("error");

    QTest::newRow("orderly close") << QStringList() << "The remote host closed the connection";
    QTest::newRow("reset") << QStringList {"--reset"} << "The remote host closed the connection";
}

void TestPipelineFaults::connectionCutMidFrame()
{
    QFETCH(QStringList, simulatorOptions);
    QFETCH(QString, error);

    // Every connection gets three documents and half of a fourth.
    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    Simulator simulator(simulatorOptions
                        + QStringList {"--rate", "0", "--close-after", "3", "--mid-frame", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    Bridge bridge;
    bridge.useSite(site.url(), User, Password);
    CloudRecorder cloudEvents(&bridge.cloud);
    LinkRecorder linkEvents(&bridge.link);
    ConsoleCapture console;
    const qint64 before = residentKb();

    const int rounds = 3;
    QStringList expected;
    for (int round = 1; round <= rounds; ++round) {
        bridge.connectLink(Host, simulator.port());
        QTRY_COMPARE_WITH_TIMEOUT(linkEvents.count(QStringLiteral("disconnected()")), round, 10000);
        expected << QStringLiteral("log:Connecting to %1:%2").arg(Host).arg(simulator.port())
                 << QStringLiteral("connected()") << QStringLiteral("log:Connected")
                 << QStringLiteral("log:Déconnecté du serveur MERLOX. Erreur: ") + error
                 << QStringLiteral("popup:-1|Déconnecté du serveur MERLOX|Erreur: ") + error
                 << QStringLiteral("disconnected()");
        QCOMPARE(linkEvents.events, expected);
        // The first document of the new connection too.
        QTRY_COMPARE_WITH_TIMEOUT(cloudEvents.events.count(Published), 3 * round, 10000);
        CHECKED(checkPublished(bySequence(site.requests(), 3 * (round - 1)), 3 * (round - 1), 1, 3));
    }
    QCOMPARE(console.lines().filter(QStringLiteral("Parsing error")), QStringList());
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("popup:")), QStringList());

    const qint64 growth = residentKb() - before;
    qInfo("resident memory growth over %d cut connections: %lld KB", rounds, growth);
    QVERIFY2(growth < 16 * 1024, qPrintable(QString::number(growth)));
}

void TestPipelineFaults::frameWithoutEnd_data()
{
    QTest::addColumn<qsizetype>("bound");
    QTest::addColumn<qint64>("peakLimitKb");

    // The link's own bound buffers up to 64 MB of the frame before it gives
    // up on it; the whole 200 MB must never be held.
    QTest::newRow("link's own bound") << qsizetype(0) << qint64(110 * 1024);
    QTest::newRow("1 MB bound") << qsizetype(1024 * 1024) << qint64(32 * 1024);
}

void TestPipelineFaults::frameWithoutEnd()
{
    QFETCH(qsizetype, bound);
    QFETCH(qint64, peakLimitKb);

    const qint64 total = 200LL * 1024 * 1024;
    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    EndlessPeer peer(total, "\x04" + simulatedDocument(1) + "\x04");
    QVERIFY(peer.isListening());
    BridgeOptions options;
    options.maxFrameSize = bound;
    Bridge bridge(options);
    bridge.useSite(site.url(), User, Password);
    CloudRecorder cloudEvents(&bridge.cloud);
    LinkRecorder linkEvents(&bridge.link);
    ConsoleCapture console;

    const qint64 before = residentKb();
    // Where the peak cannot be reset it counts from the process's start,
    // which the earlier cases of this test hardly raise.
    if (!resetPeakResident())
        qInfo("peak resident size counted from the start of the test");
    QElapsedTimer timer;
    timer.start();
    bridge.connectLink(Host, peer.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(cloudEvents.events.count(Published), 1, 60000);
    const qint64 seconds = timer.elapsed() / 1000;
    QCOMPARE(peer.sent(), total);
    const qint64 peakGrowth = peakResidentKb() - before;

    CHECKED(checkPublished(site.requests(), 0, 1, 1));
    const qsizetype expectedBound = bound ? bound : FrameCutter::DefaultMaxFrameSize;
    QCOMPARE(
        console.lines().filter(QStringLiteral("Frame dropped")),
        QStringList {QStringLiteral("Frame dropped: longer than %1 bytes, skipping to its end").arg(expectedBound)});
    QCOMPARE(console.lines().filter(QStringLiteral("Parsing error")), QStringList());
    // The connection stays.
    QCOMPARE(linkEvents.events,
             (QStringList {QStringLiteral("log:Connecting to %1:%2").arg(Host).arg(peer.serverPort()),
                           QStringLiteral("connected()"), QStringLiteral("log:Connected")}));

    const qint64 growth = residentKb() - before;
    qInfo("200 MB without a terminator in about %lld s: peak resident growth %lld KB, after %lld KB", seconds,
          peakGrowth, growth);
    QVERIFY2(peakGrowth < peakLimitKb, qPrintable(QString::number(peakGrowth)));
    QVERIFY2(growth < 16 * 1024, qPrintable(QString::number(growth)));
}

void TestPipelineFaults::siteFaultsThenBack()
{
    // Each connection gets the three types of document, then nothing.
    Simulator simulator({"--count", "3", "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    const int hangTimeout = 1000;
    BridgeOptions options;
    options.transferTimeoutMs = hangTimeout;
    Bridge bridge(options);
    LinkRecorder linkEvents(&bridge.link);

    // The same site, started again on its port with another behaviour for
    // every connection of the link.
    const QStringList behaviours = {"500", "401", "404", "302", "hang", "back"};
    std::unique_ptr<SiteStandin> site;
    int port = 0;
    for (int i = 0; i < behaviours.size(); ++i) {
        const QString &behaviour = behaviours.at(i);
        QStringList siteOptions;
        if (behaviour != QLatin1String("back"))
            siteOptions << QStringLiteral("--fault=") + behaviour;
        if (port)
            siteOptions << QStringLiteral("--port=%1").arg(port);
        site.reset();
        site.reset(new SiteStandin(User, Password, siteOptions));
        QVERIFY2(site->isRunning(), qPrintable(behaviour));
        if (!port) {
            port = site->port();
            bridge.useSite(site->url(), User, Password);
        }
        QCOMPARE(site->port(), port);

        CloudRecorder cloudEvents(&bridge.cloud);
        QElapsedTimer timer;
        timer.start();
        bridge.connectLink(Host, simulator.port());
        QTRY_COMPARE_WITH_TIMEOUT(statusChanges(cloudEvents), 3, 10000);

        // One report per request, each as its reply says.
        QCOMPARE(cloudEvents.events.count(Sending), 3);
        QStringList expected;
        for (int sequence = 1; sequence <= 3; ++sequence)
            expected << replyReport(behaviour, site->url() + simulatedPath(sequence)).join(QLatin1Char('\n'));
        expected.sort();
        const int size = int(replyReport(behaviour, QString()).size());
        QCOMPARE(replyReports(cloudEvents).size(), 3 * size);
        QCOMPARE(sortedReplies(replyReports(cloudEvents), size), expected);

        // Each request reached the site once; a site that never answers is
        // given up on by the transfer time-out.
        QList<QJsonObject> requests = bySequence(site->requests(), 0);
        if (behaviour == QLatin1String("hang")) {
            QVERIFY2(timer.elapsed() >= hangTimeout, qPrintable(QString::number(timer.elapsed())));
            CHECKED(checkPublished(requests, 0, 1, 3, 0));
        } else if (behaviour == QLatin1String("back")) {
            CHECKED(checkPublished(requests, 0, 1, 3));
            QCOMPARE(bridge.cloud.linkStatus(), 1);
        } else {
            CHECKED(checkPublished(requests, 0, 1, 3, behaviour.toInt()));
        }

        emit bridge.viewController.disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(linkEvents.count(QStringLiteral("disconnected()")), i + 1, 10000);
    }
    QCOMPARE(linkEvents.events.filter(QStringLiteral("popup:")), QStringList());
}

void TestPipelineFaults::siteDownForABurst()
{
    const int burst = 100;
    Simulator simulator({"--count", QString::number(burst), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    const int port = closedPort();
    Bridge bridge;
    bridge.useSite(QStringLiteral("http://%1:%2/merlox").arg(Host).arg(port), User, Password);
    CloudRecorder cloudEvents(&bridge.cloud);
    LinkRecorder linkEvents(&bridge.link);
    const auto *manager = bridge.cloud.findChild<QNetworkAccessManager *>();

    // Several bursts while the site is down: the later ones show whether the
    // first left anything behind.
    const int bursts = 7;
    QVector<qint64> resident {residentKb()};
    for (int round = 1; round <= bursts; ++round) {
        bridge.connectLink(Host, simulator.port());
        QTRY_COMPARE_WITH_TIMEOUT(statusChanges(cloudEvents), round * burst, 30000);
        QCOMPARE(cloudEvents.events.count(Sending), round * burst);
        QStringList expected;
        for (int i = 0; i < round * burst; ++i)
            expected += NoNetwork;
        QCOMPARE(replyReports(cloudEvents), expected);

        emit bridge.viewController.disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(linkEvents.count(QStringLiteral("disconnected()")), round, 10000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(manager->findChildren<QNetworkReply *>().size(), 0);
        resident << residentKb();
    }

    // The site comes back on its address: the next burst is published whole.
    SiteStandin site(User, Password, {QStringLiteral("--port=%1").arg(port)});
    QVERIFY(site.isRunning());
    cloudEvents.events.clear();
    bridge.connectLink(Host, simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(statusChanges(cloudEvents), burst, 60000);
    QCOMPARE(cloudEvents.events.count(Published), burst);
    QCOMPARE(bridge.cloud.linkStatus(), 1);
    CHECKED(checkPublished(bySequence(site.requests(), 0), 0, 1, burst));

    QStringList figures;
    for (qint64 kb : resident)
        figures << QString::number(kb);
    qInfo("resident memory before and after each burst of %d documents: %s KB", burst,
          qPrintable(figures.join(QStringLiteral(", "))));
    // The documents of one burst alone are 1.7 MB, their request bodies more:
    // had either stayed, the six later bursts would add over 10 MB.
    QVERIFY2(resident.at(1) - resident.at(0) < 32 * 1024, qPrintable(figures.join(' ')));
    QVERIFY2(resident.last() - resident.at(1) < 6 * 1024, qPrintable(figures.join(' ')));
}

// The site stand-in answers a few hundred posts a second; the simulator
// writes documents faster than that. The link must wait for the publisher:
// the documents wait in the sockets, not in the bridge's memory, and every
// one of them is published, each once and intact.
void TestPipelineFaults::siteSlowerThanTheServer()
{
    const int burst = 600;
    Simulator simulator({"--count", QString::number(burst), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    Bridge bridge;
    bridge.useSite(site.url(), User, Password);
    CloudRecorder cloudEvents(&bridge.cloud);

    const qint64 before = residentKb();
    if (!resetPeakResident())
        qInfo("peak resident size counted from the start of the test");
    QElapsedTimer timer;
    timer.start();
    bridge.connectLink(Host, simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(statusChanges(cloudEvents), burst, 120000);
    const qint64 peakGrowth = peakResidentKb() - before;
    qInfo("%d documents published in %lld ms: peak resident growth %lld KB", burst, timer.elapsed(), peakGrowth);

    QCOMPARE(cloudEvents.events.count(Published), burst);
    CHECKED(checkPublished(bySequence(site.requests(), 0), 0, 1, burst));
    // 7 MB here; with the documents queued up in the bridge, 28 to 33 MB.
    QVERIFY2(peakGrowth < 16 * 1024, qPrintable(QString::number(peakGrowth)));
}

QTEST_GUILESS_MAIN(TestPipelineFaults)
#include "tst_pipelinefaults.moc"
