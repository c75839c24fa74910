#include "bridge.h"
#include "recorder.h"
#include "sitestandin.h"

#include <QDir>
#include <QElapsedTimer>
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
const QString SiteBack = QStringLiteral("log:Le site web MERLOX répond de nouveau.");
const QString NoKeyring
    = QStringLiteral("log:Trousseau indisponible: le mot de passe ne sera pas conservé après cette session.");
const QStringList NoNetwork = {
    QStringLiteral("log:Les données n'ont pas été postées. Impossible de sortir sur internet."),
    QStringLiteral("log:Erreur réseau: %1"),
    QStringLiteral("status:-1"),
    QStringLiteral("popup:-1|Problème réseau|Impossible de sortir sur internet. Vérifiez que cet ordinateur est "
                   "connecté à internet."),
};

QString waitingPublished(int count)
{
    return QStringLiteral("log:%1 document(s) en attente publié(s).").arg(count);
}

// What the publisher told of the site's answers: its events without the
// lines that tell of a document being sent, which fall anywhere between
// them, and without the credential store's line of a typed password.
QStringList told(const AccountRecorder &recorder)
{
    QStringList events = recorder.events;
    events.removeAll(Sending);
    events.removeAll(NoKeyring);
    return events;
}

// The document posts the site answered with `status`, in the order they
// reached it.
QVector<SitePost> postsAnswered(const QList<QJsonObject> &requests, int status = 200)
{
    QVector<SitePost> posts;
    for (const QJsonObject &request : requests)
        if (request.value(QStringLiteral("status")).toInt() == status)
            posts << SitePost {updatePage(request.value(QStringLiteral("path")).toString()), postedData(request)};
    return posts;
}

// Checks that the site took the documents of `stream`, each once and
// intact, in order on each page, and that it answered nothing else.
void checkPublished(const QList<QJsonObject> &requests, const QVector<int> &stream)
{
    const QVector<SitePost> posts = postsAnswered(requests);
    QCOMPARE(posts.size(), requests.size());
    const QString mismatch = streamMismatch(posts, stream);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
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
    void siteFaultsThenBack_data();
    void siteFaultsThenBack();
    void siteDownForABurst();
    void siteSlowerThanTheServer();
};

void TestPipelineFaults::initTestCase()
{
    useTestSettingsIdentity();
    // The site is on loopback, never behind a proxy the developer's shell
    // may name.
    for (const char *name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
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
    // What a case left waiting would go to the next case's site.
    QVERIFY(QDir(Publisher::defaultQueueFolder()).removeRecursively());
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
    AccountRecorder cloudEvents(&bridge.account);
    LinkRecorder linkEvents(&bridge.link);
    ConsoleCapture console;
    const qint64 before = residentKb();

    // One request: the link takes the next connection by itself.
    const int rounds = 3;
    const QString retrying = QStringLiteral("log:Reconnexion automatique à MERLOX dès qu'il répondra.");
    const QString back = QStringLiteral("log:Liaison avec MERLOX rétablie après ");
    QStringList expected {QStringLiteral("log:Connecting to %1:%2").arg(Host).arg(simulator.port())};
    bridge.connectLink(Host, simulator.port());
    for (int round = 1; round <= rounds; ++round) {
        QTRY_COMPARE_WITH_TIMEOUT(linkEvents.count(retrying), round, 10000);
        expected << QStringLiteral("connected()") << QStringLiteral("log:Connected");
        if (round > 1)
            expected << back;
        expected << QStringLiteral("log:Déconnecté du serveur MERLOX. Erreur: ") + error
                 << QStringLiteral("popup:-1|Déconnecté du serveur MERLOX|Erreur: ") + error
                 << QStringLiteral("disconnected()") << retrying;
        // How long the link was down varies.
        QStringList seen = linkEvents.events;
        for (QString &e : seen)
            if (e.startsWith(back))
                e = back;
        QCOMPARE(seen, expected);
        // The first document of the new connection too.
        QTRY_COMPARE_WITH_TIMEOUT(cloudEvents.events.count(Published), 3 * round, 10000);
        CHECKED(checkPublished(site.requests(), simulatedStream(3, round)));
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
#ifdef Q_OS_WIN
    // The Windows heap moves a block that outgrows its place by copying it,
    // where glibc remaps its pages: as the buffer takes its last size step,
    // the old block and the new one, 64 MB each, are both held.
    const qint64 ownBoundLimitKb = 150 * 1024;
#else
    const qint64 ownBoundLimitKb = 110 * 1024;
#endif
    QTest::newRow("link's own bound") << qsizetype(0) << ownBoundLimitKb;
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
    AccountRecorder cloudEvents(&bridge.account);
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

    CHECKED(checkPublished(site.requests(), simulatedStream(1)));
    const qsizetype expectedBound = bound ? bound : FrameCutter::DefaultMaxFrameSize;
    QCOMPARE(
        console.lines().filter(QStringLiteral("Frame dropped")),
        QStringList {QStringLiteral("Frame dropped: longer than %1 bytes, skipping to its end").arg(expectedBound)});
    QCOMPARE(console.lines().filter(QStringLiteral("Parsing error")), QStringList());
    // The operator hears of the dropped frame; the connection stays.
    QCOMPARE(linkEvents.events,
             (QStringList {QStringLiteral("log:Connecting to %1:%2").arg(Host).arg(peer.serverPort()),
                           QStringLiteral("connected()"), QStringLiteral("log:Connected"),
                           QStringLiteral("log:Document MERLOX ignoré: 1 trop long")}));

    const qint64 growth = residentKb() - before;
    qInfo("200 MB without a terminator in about %lld s: peak resident growth %lld KB, after %lld KB", seconds,
          peakGrowth, growth);
    QVERIFY2(peakGrowth < peakLimitKb, qPrintable(QString::number(peakGrowth)));
    QVERIFY2(growth < 16 * 1024, qPrintable(QString::number(growth)));
}

void TestPipelineFaults::siteFaultsThenBack_data()
{
    // The stand-in's --fault while the site fails, "" for none.
    QTest::addColumn<QString>("fault");
    // What the bridge starts with that the site refuses: "password" a
    // wrong password, "address" a wrong publication URL, "" nothing.
    QTest::addColumn<QString>("wrong");
    // What ends it: "site back", the same site without the fault on the same
    // port, the documents going again by themselves; "password", the
    // operator types the right one; "address", the operator types the
    // address of a site that works.
    QTest::addColumn<QString>("mend");
    // What the publisher tells of the failure, once, {url} standing for the
    // address of the page whose answer came first.
    QTest::addColumn<QStringList>("failure");
    QTest::addColumn<int>("failingStatus");

    const QString retry = QStringLiteral("site back");
    QTest::newRow("500, tried again")
        << "500"
        << "" << retry
        << QStringList {"status:0",
                        "log:Réponse du site web MERLOX: 500:Error transferring {url} - server replied: "
                        "Internal Server Error"}
        << 0;
    QStringList noAnswer = NoNetwork;
    noAnswer[1] = noAnswer[1].arg(QStringLiteral("Operation timed out: nothing sent or received for 1000 ms"));
    QTest::newRow("no answer, tried again") << "hang"
                                            << "" << retry << noAnswer << -1;
    QTest::newRow("401, held until the password is typed")
        << ""
        << "password"
        << "password"
        << QStringList {"log:Accès refusé", "status:0", "log:Mauvais identifiants.",
                        "popup:0|Problème identifiants|Vous n'êtes pas autorisés à poster sous cet identifiant ou le "
                        "mot de passe n'est pas valide."}
        << 0;
    QTest::newRow("404, held until the address is typed")
        << ""
        << "address"
        << "address"
        << QStringList {"status:0", "log:Impossible de trouver l'URL {url}", "popup:0|Adresse introuvable|{url}"} << 0;
    QTest::newRow("302, held until the address is typed")
        << "302"
        << ""
        << "address" << QStringList {"status:0", "log:Réponse du site web MERLOX: 302:Unknown error"} << 0;
}

// One document for each page while the site fails: the failure is told
// once, not once per page; the documents wait, those of a held page without
// being sent again; once the site or the operator mends it, they go, in
// order, and the operator hears that the site answers again.
void TestPipelineFaults::siteFaultsThenBack()
{
    QFETCH(QString, fault);
    QFETCH(QString, wrong);
    QFETCH(QString, mend);
    QFETCH(QStringList, failure);
    QFETCH(int, failingStatus);

    Simulator simulator({"--count", "3", "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    auto site = std::make_unique<SiteStandin>(
        User, Password, fault.isEmpty() ? QStringList() : QStringList {QStringLiteral("--fault=") + fault});
    QVERIFY(site->isRunning());
    BridgeOptions options;
    options.transferTimeoutMs = 1000;
    Bridge bridge(options);
    const QString url = wrong == QLatin1String("address") ? site->url(QStringLiteral("/merlox-old")) : site->url();
    bridge.useSite(url, User, wrong == QLatin1String("password") ? QStringLiteral("not the password") : Password);
    AccountRecorder cloudEvents(&bridge.account);
    LinkRecorder linkEvents(&bridge.link);
    PageAnswers answers(bridge.account.publisher()->httpClient());

    bridge.connectLink(Host, simulator.port());
    // Every page failed; one that is tried again failed twice.
    const bool held = mend != QLatin1String("site back");
    QTRY_VERIFY_WITH_TIMEOUT(answers.failedOnEachPage() >= (held ? 1 : 2), 20000);
    QCOMPARE(bridge.account.waitingCount(), 3);
    QCOMPARE(bridge.account.linkStatus(), failingStatus);
    QStringList candidates;
    for (int sequence = 1; sequence <= 3; ++sequence)
        candidates << failure.join(QLatin1Char('\n')).replace(QStringLiteral("{url}"), url + simulatedPath(sequence));
    QVERIFY2(candidates.contains(told(cloudEvents).join(QLatin1Char('\n'))),
             qPrintable(told(cloudEvents).join(QLatin1Char('\n'))));
    QCOMPARE(cloudEvents.events.count(Sending), 3);
    if (held)
        QCOMPARE(site->requests().size(), 3);

    if (mend == QLatin1String("site back")) {
        const int port = site->port();
        site.reset();
        site = std::make_unique<SiteStandin>(User, Password, QStringList {QStringLiteral("--port=%1").arg(port)});
        QVERIFY(site->isRunning());
        QCOMPARE(site->port(), port);
    } else if (mend == QLatin1String("password")) {
        bridge.account.setPassword(Password);
    } else {
        if (!fault.isEmpty())
            site = std::make_unique<SiteStandin>(User, Password);
        QVERIFY(site->isRunning());
        bridge.account.setUrl(site->url());
    }
    QTRY_COMPARE_WITH_TIMEOUT(bridge.account.waitingCount(), 0, 20000);
    QCOMPARE(answers.acceptedCount(), 3);
    QCOMPARE(bridge.account.linkStatus(), 1);
    QCOMPARE(cloudEvents.events.count(SiteBack), 1);
    QVERIFY2(cloudEvents.events.count(waitingPublished(3)) == 1, qPrintable(told(cloudEvents).join('\n')));
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("popup:")).size(), failure.filter("popup:").size());
    QCOMPARE(cloudEvents.events.count(Sending), 3);
    const QString mismatch = streamMismatch(postsAnswered(site->requests()), simulatedStream(3));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(linkEvents.events.filter(QStringLiteral("popup:")), QStringList());
}

// A burst after another while nothing listens at the site's address: the
// documents wait on disk, not in memory, one post at a time per page is
// tried, and the operator hears of it once. Once the site is back they all
// go, each once and in order on its page, and then live ones.
void TestPipelineFaults::siteDownForABurst()
{
    const int burst = 100;
    Simulator simulator({"--count", QString::number(burst), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    const int port = closedPort();
    Bridge bridge;
    bridge.useSite(QStringLiteral("http://%1:%2/merlox").arg(Host).arg(port), User, Password);
    AccountRecorder cloudEvents(&bridge.account);
    LinkRecorder linkEvents(&bridge.link);
    PageAnswers answers(bridge.account.publisher()->httpClient());

    // Several bursts while the site is down: the later ones show whether the
    // first left anything in memory.
    const int bursts = 7;
    QVector<qint64> resident {residentKb()};
    for (int round = 1; round <= bursts; ++round) {
        bridge.connectLink(Host, simulator.port());
        QTRY_COMPARE_WITH_TIMEOUT(bridge.account.waitingCount(), round * burst, 30000);
        QVERIFY2(bridge.account.publisher()->httpClient()->inFlight() <= 3,
                 qPrintable(QString::number(bridge.account.publisher()->httpClient()->inFlight())));

        emit bridge.viewController.disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(linkEvents.count(QStringLiteral("disconnected()")), round, 10000);
        resident << residentKb();
    }
    QStringList refused = NoNetwork;
    refused[1] = refused[1].arg(QStringLiteral("Connection refused"));
    QCOMPARE(told(cloudEvents), refused);
    // Only the first document of each page has been tried.
    QCOMPARE(cloudEvents.events.count(Sending), 3);
    QCOMPARE(answers.acceptedCount(), 0);

    // The site comes back on its address: what waited goes, then a burst
    // that finds the site up goes as it comes.
    SiteStandin site(User, Password, {QStringLiteral("--port=%1").arg(port)});
    QVERIFY(site.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.account.waitingCount(), 0, 60000);
    QCOMPARE(bridge.account.linkStatus(), 1);
    CHECKED(checkPublished(site.requests(), simulatedStream(burst, bursts)));
    QCOMPARE(cloudEvents.events.count(SiteBack), 1);
    QCOMPARE(cloudEvents.events.filter(QStringLiteral(" en attente publié(s).")),
             QStringList {waitingPublished(bursts * burst)});

    bridge.connectLink(Host, simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(answers.acceptedCount(), (bursts + 1) * burst, 30000);
    QCOMPARE(bridge.account.waitingCount(), 0);
    CHECKED(checkPublished(site.requests(), simulatedStream(burst, bursts + 1)));
    QCOMPARE(cloudEvents.events.count(Published), (bursts + 1) * burst);
    QCOMPARE(cloudEvents.events.count(Sending), (bursts + 1) * burst);
    QCOMPARE(cloudEvents.events.count(SiteBack), 1);
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("popup:")).size(), 1);
    QCOMPARE(bridge.account.linkStatus(), 1);

    QStringList figures;
    for (qint64 kb : resident)
        figures << QString::number(kb);
    qInfo("resident memory before and after each burst of %d documents: %s KB", burst,
          qPrintable(figures.join(QStringLiteral(", "))));
    // The documents of one burst alone are 1.7 MB, their request bodies more:
    // had either stayed in memory, the six later bursts would add over 10 MB.
    QVERIFY2(resident.at(1) - resident.at(0) < 32 * 1024, qPrintable(figures.join(' ')));
    QVERIFY2(resident.last() - resident.at(1) < 6 * 1024, qPrintable(figures.join(' ')));
}

// The site stand-in answers a few hundred posts a second; the simulator
// writes documents faster than that. The documents wait in the delivery
// queue on disk, not in the bridge's memory, and every one of them is
// published, each once and intact, in the server's order on each page.
void TestPipelineFaults::siteSlowerThanTheServer()
{
    const int burst = 600;
    Simulator simulator({"--count", QString::number(burst), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    Bridge bridge;
    bridge.useSite(site.url(), User, Password);
    AccountRecorder cloudEvents(&bridge.account);
    PageAnswers answers(bridge.account.publisher()->httpClient());
    int peakWaiting = 0;
    connect(&bridge.account, &EventAccount::waitingCountChanged, this,
            [&peakWaiting](int waiting) { peakWaiting = qMax(peakWaiting, waiting); });

    const qint64 before = residentKb();
    if (!resetPeakResident())
        qInfo("peak resident size counted from the start of the test");
    QElapsedTimer timer;
    timer.start();
    bridge.connectLink(Host, simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(answers.acceptedCount(), burst, 120000);
    const qint64 peakGrowth = peakResidentKb() - before;
    qInfo("%d documents published in %lld ms: peak resident growth %lld KB, at most %d documents waiting", burst,
          timer.elapsed(), peakGrowth, peakWaiting);
    // The documents did wait for the site, well beyond the one in flight on
    // each page.
    QVERIFY2(peakWaiting >= burst / 10, qPrintable(QString::number(peakWaiting)));

    QCOMPARE(cloudEvents.events.count(Published), burst);
    QCOMPARE(bridge.account.waitingCount(), 0);
    CHECKED(checkPublished(site.requests(), simulatedStream(burst)));
    // With the documents held in the bridge's memory, 28 to 33 MB.
    QVERIFY2(peakGrowth < 16 * 1024, qPrintable(QString::number(peakGrowth)));
}

QTEST_GUILESS_MAIN(TestPipelineFaults)
#include "tst_pipelinefaults.moc"
