#include "bridge.h"
#include "delivery/deliverystore.h"
#include "delivery/documentdelivery.h"
#include "httptestserver.h"
#include "recorder.h"
#include "wine.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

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
const QString SiteBack = QStringLiteral("log:Le site web MERLOX répond de nouveau.");
const QString NoKeyring
    = QStringLiteral("log:Trousseau indisponible: le mot de passe ne sera pas conservé après cette session.");
const QString NoNetworkLine
    = QStringLiteral("log:Les données n'ont pas été postées. Impossible de sortir sur internet.");
const QString NoNetworkPopup = QStringLiteral(
    "popup:-1|Problème réseau|Impossible de sortir sur internet. Vérifiez que cet ordinateur est connecté à internet.");
const QString BadAccount = QStringLiteral("log:Mauvais identifiants.");
const QString BadAccountPopup = QStringLiteral("popup:0|Problème identifiants|Vous n'êtes pas autorisés à poster "
                                               "sous cet identifiant ou le mot de passe n'est pas valide.");

QString waitingPublished(int count)
{
    return QStringLiteral("log:%1 document(s) en attente publié(s).").arg(count);
}

// What the publisher told of the site's answers: its events without the
// lines that tell of a document being sent, which fall anywhere between
// them, and without the credential store's line of a typed password.
QStringList told(const QStringList &events)
{
    QStringList kept = events;
    kept.removeAll(Sending);
    kept.removeAll(NoKeyring);
    return kept;
}

// A form field of a post's body, decoded.
QByteArray formField(const QByteArray &body, const QByteArray &name)
{
    for (const QByteArray &field : body.split('&'))
        if (field.startsWith(QByteArray(name + '=')))
            return QByteArray::fromPercentEncoding(QByteArray(field.mid(name.size() + 1)).replace('+', ' '));
    return QByteArray();
}

// The results site, in the test's own process on loopback. Each document
// post gets the answer `mode` says at that moment; the posts it took are
// kept in the order they came. It can go down, its listening socket closed
// and its open connections cut as when its server stops, and come back on
// the same port.
class Site
{
public:
    enum Mode {
        Accept, // 200 "OK"
        Unavailable, // 503, no body
        Hang, // reads the post and never answers
        CheckPassword, // 200 with `password`, 401 otherwise
        TooLarge, // 413 with a body, as a web server's limit on posts
    };

    explicit Site(Mode initial = Accept)
        : mode(initial)
        , m_server([this](const ReceivedRequest &request) { return answer(request); })
    {
        m_port = m_server.serverPort();
        m_url = m_server.url(QStringLiteral("/merlox")).toString();
    }

    HttpTestServer &server() { return m_server; }
    bool isListening() const { return m_server.isListening(); }
    QString url() const { return m_url; }

    void goDown()
    {
        m_server.close();
        for (QTcpSocket *socket : m_server.findChildren<QTcpSocket *>())
            socket->abort();
    }
    bool comeBack() { return m_server.listen(QHostAddress::LocalHost, m_port); }

    Mode mode;
    QByteArray password;
    // A page (as "/updatematches.php") answered 404 whatever the mode.
    QString heldPage;
    // The posts answered 413, in the order they came.
    QVector<SitePost> refused;
    // Called with the number of posts taken, after each one.
    std::function<void(int)> onTaken;
    QVector<SitePost> taken;
    // How many posts got each status, 0 for none.
    QMap<int, int> answered;

private:
    CannedReply answer(const ReceivedRequest &request)
    {
        const QString path = QString::fromLatin1(request.requestLine.split(' ').value(1));
        bool take = mode == Accept;
        if (mode == CheckPassword)
            take = formField(request.body, "password") == password;
        if (take && !heldPage.isEmpty() && updatePage(path) == heldPage) {
            ++answered[404];
            return HttpTestServer::answer("404 Not Found", "");
        }
        if (take) {
            taken << SitePost {updatePage(path), dataField(request.body)};
            ++answered[200];
            if (onTaken)
                onTaken(taken.size());
            return HttpTestServer::answer("200 OK", "OK");
        }
        switch (mode) {
        case Unavailable:
            ++answered[503];
            return HttpTestServer::answer("503 Service Unavailable", "");
        case Hang:
            ++answered[0];
            return CannedReply {};
        case TooLarge:
            ++answered[413];
            refused << SitePost {updatePage(path), dataField(request.body)};
            return HttpTestServer::answer("413 Payload Too Large", "Request Entity Too Large");
        default:
            ++answered[401];
            return HttpTestServer::answer("401 Unauthorized", "");
        }
    }

    HttpTestServer m_server;
    quint16 m_port = 0;
    QString m_url;
};

// One run of the bridge in a process of its own (delivery_run), whose
// standard output is read as it comes.
class BridgeRun
{
public:
    // `environment`: "NAME=value" entries added to the run's (see
    // delivery_run.cpp).
    BridgeRun(const QString &queueFolder, const QString &url, int simulatorPort = 0,
              const QStringList &environment = {})
    {
        QStringList args {queueFolder, url, User, Password};
        if (simulatorPort)
            args << QString::number(simulatorPort);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(QLatin1String("waiting ")))
                    waiting = line.mid(8).toInt();
                else if (line.startsWith(QLatin1String("stored ")))
                    stored << line.mid(7).toInt();
                else if (line.startsWith(QLatin1String("read ")))
                    read = line.mid(5).toInt();
                else if (line == QLatin1String("open"))
                    open = true;
                else
                    logs << line;
                if (onLine)
                    onLine();
            }
        });
        m_process.start(QStringLiteral(DELIVERY_RUN_PATH), args);
    }
    ~BridgeRun()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qint64 pid() const { return m_process.processId(); }
    // At once, as the system stops a program: SIGKILL, or TerminateProcess
    // on Windows.
    void kill() { m_process.kill(); }
    // As the operator closing the window.
    void close() { m_process.write("close\n"); }
    int exitCode() const { return m_process.exitCode(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

    // -1 until the run has told it.
    int waiting = -1;
    // The documents the link handed over, told at a close; -1 until then.
    int read = -1;
    // The run's store is open.
    bool open = false;
    // With DELIVERY_RUN_STORED=1: the sequence numbers the run told stored.
    QVector<int> stored;
    QStringList logs;
    // Called after each line the run printed, once it is read.
    std::function<void()> onLine;

private:
    QProcess m_process;
};

// Checks the documents that a run killed by the test and the next run on
// the same queue got the site to take: on each page, the stream's documents
// in order, the next run going on where the killed one stopped, or with the
// documents whose posts were in flight at the kill once more: the last two
// taken on the page at most, since the page's next post leaves before the
// removal of the one taken is committed. Adds the documents taken twice to
// `twice`.
void checkAcrossKill(const QVector<SitePost> &first, const QVector<SitePost> &second, const QVector<int> &stream,
                     int *twice)
{
    for (const int one : {1, 2, 3}) {
        const QString page = simulatedPath(one);
        QVector<int> expected;
        for (const int sequence : stream)
            if (simulatedPath(sequence) == page)
                expected << sequence;
        QVector<QByteArray> before;
        QVector<QByteArray> after;
        for (const SitePost &post : first)
            if (post.page == page)
                before << post.data;
        for (const SitePost &post : second)
            if (post.page == page)
                after << post.data;

        QVERIFY2(before.size() <= expected.size(), qPrintable(page));
        for (int i = 0; i < before.size(); ++i)
            QVERIFY2(before.at(i) == simulatedDocument(expected.at(i)),
                     qPrintable(QStringLiteral("%1, killed run: document %2 has sequence %3, expected %4")
                                    .arg(page)
                                    .arg(i + 1)
                                    .arg(postedSequence(before.at(i)))
                                    .arg(expected.at(i))));
        int again = std::min(2, int(std::min(before.size(), after.size())));
        while (again > 0 && after.mid(0, again) != before.mid(before.size() - again))
            --again;
        const int resume = before.size() - again;
        *twice += again;
        QVERIFY2(after.size() == expected.size() - resume,
                 qPrintable(QStringLiteral("%1: %2 documents before the kill, %3 after, %4 sent")
                                .arg(page)
                                .arg(before.size())
                                .arg(after.size())
                                .arg(expected.size())));
        for (int i = 0; i < after.size(); ++i)
            QVERIFY2(after.at(i) == simulatedDocument(expected.at(resume + i)),
                     qPrintable(QStringLiteral("%1, next run: document %2 has sequence %3, expected %4")
                                    .arg(page)
                                    .arg(i + 1)
                                    .arg(postedSequence(after.at(i)))
                                    .arg(expected.at(resume + i))));
    }
}

// Runs the event loop until `done` holds, looked at every 20 ms, or for
// `timeoutMs`; whether it held. Unlike the test library's waits it never
// sleeps between events, so that the site in this process answers at once.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    look.start(20);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!done())
        loop.exec();
    return done();
}

// Ends a killed run's connections to the site once its process has ended.
// Linux closes them with the process, and the site reads what they carried
// before it sees each end: nothing to do there. Under Wine a run killed in
// the middle of a send leaves that connection open: the wineserver keeps
// the send's request, which the dead thread never finishes, and with it the
// socket, until the wineserver exits (Windows ends a killed process's
// requests and closes its sockets). On Windows the site therefore waits for
// the ends a while, as on Linux, then reads what has arrived on the
// connections still open and closes them itself; a post cut short was never
// answered, and the next run sends its document again. Tells how many
// connections the site closed.
int endKilledRunsConnections(Site &site)
{
#ifdef Q_OS_WIN
    waitUntil([&] { return site.server().openConnections() == 0; }, 2000);
    return site.server().readThenCloseConnections();
#else
    Q_UNUSED(site)
    return 0;
#endif
}

} // namespace

// The bridge's link in its thread and its publisher, wired as start-up does,
// between the scoring-server simulator and a results site that fails in the
// ways a venue's uplink and a web host fail: every document must reach the
// site, intact and in order on its page, and the operator hear of each
// failure once.
class TestDeliveryFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void siteDownThenBack();
    void killedInABurst();
    void killedAtAnyMoment();
    void passwordTypedAfterRefusal_data();
    void passwordTypedAfterRefusal();
    void queueDiskFull();
    void queueFolderInUse();
    void certificateNotTrusted();
    void refusalSpell();
    void pageHeldWhileOthersFlow();
    void closedInABurst();
    void damagedStore();
};

void TestDeliveryFaults::initTestCase()
{
    useTestSettingsIdentity();
    // The waits between tries a tenth of the program's (6 s at most after
    // failures, 30 s for a page held for the operator): the outages below
    // last seconds, not minutes. The runs in processes of their own inherit
    // it.
    qputenv("MERLOX_RETRY_SCALE", "0.1");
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
}

void TestDeliveryFaults::init()
{
    QSettings().clear();
    // What a case left waiting would go to the next case's site.
    QVERIFY(QDir(Publisher::defaultQueueFolder()).removeRecursively());
    QVERIFY(QDir(Publisher::refusedFolderBeside(Publisher::defaultQueueFolder())).removeRecursively());
}

// Thirty seconds of a live stream while the site is down in three ways in
// turn: it answers 503, then nothing listens on its port, then it takes
// posts and never answers. The documents wait on disk; one post per page is
// tried now and then; the operator hears of each kind of answer once, with
// one popup. Once the site is back every document goes, intact and in order
// on its page, and the operator hears so.
void TestDeliveryFaults::siteDownThenBack()
{
    const int count = 600; // 30 s at 20 documents a second
    const int hangTimeoutMs = 2000;
    Site site(Site::Unavailable);
    QVERIFY(site.isListening());
    Simulator simulator({"--count", QString::number(count), "--rate", "20", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    BridgeOptions options;
    options.transferTimeoutMs = hangTimeoutMs;
    Bridge bridge(options);
    bridge.useSite(site.url(), User, Password);
    AccountRecorder cloudEvents(&bridge.account);
    PageAnswers answers(bridge.account.publisher()->httpClient());
    QElapsedTimer outage;
    outage.start();
    bridge.connectLink(Host, simulator.port());

    // 503 for the first third of the stream.
    QTRY_VERIFY_WITH_TIMEOUT(bridge.account.waitingCount() >= count / 3, 30000);
    QVERIFY(site.answered.value(503) > 0);
    // Down between two posts, so that what the bridge meets is a refusal.
    QTRY_COMPARE_WITH_TIMEOUT(bridge.account.publisher()->httpClient()->inFlight(), 0, 10000);
    site.goDown();
    const QString refused = QStringLiteral("0 Connection refused");
    QTRY_VERIFY_WITH_TIMEOUT(bridge.account.waitingCount() >= 2 * count / 3 && answers.failures.contains(refused),
                             40000);

    // Back on its port, but taking posts without answering them.
    site.mode = Site::Hang;
    QVERIFY(site.comeBack());
    const QString timedOut
        = QStringLiteral("0 Operation timed out: nothing sent or received for %1 ms").arg(hangTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(bridge.account.waitingCount() == count && answers.failures.contains(timedOut), 40000);
    QCOMPARE(answers.acceptedCount(), 0);
    QCOMPARE(bridge.account.linkStatus(), -1);
    // One post at a time per page, whatever waits behind it.
    QVERIFY(bridge.account.publisher()->httpClient()->inFlight() <= 3);
    qInfo("site down for %lld s: %d failed posts for %d documents", outage.elapsed() / 1000,
          int(answers.failures.size()), count);

    site.mode = Site::Accept;
    QElapsedTimer recovery;
    recovery.start();
    // After half a minute of failures a page waits 24 to 40 s before its
    // next try, after a longer outage up to 60 s.
    QTRY_COMPARE_WITH_TIMEOUT(bridge.account.waitingCount(), 0, 90000);
    qInfo("every document published %lld s after the site came back", recovery.elapsed() / 1000);
    QCOMPARE(answers.acceptedCount(), count);
    const QString mismatch = streamMismatch(site.taken, simulatedStream(count));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

    // The operator heard of the 503 and of each reason for no answer, once
    // each, with one popup; then that the site answers again
    // and how many documents went.
    const QStringList events = told(cloudEvents.events);
    QVERIFY(events.size() > 6);
    const QString refusedLine = QStringLiteral("log:Erreur réseau: Connection refused");
    QStringList candidates;
    for (int first = 1; first <= 3; ++first)
        candidates << QStringList {QStringLiteral("status:0"),
                                   QStringLiteral("log:Réponse du site web MERLOX: 503:Error transferring %1 - server "
                                                  "replied: Service Unavailable")
                                       .arg(site.url() + simulatedPath(first)),
                                   NoNetworkLine,
                                   refusedLine,
                                   QStringLiteral("status:-1"),
                                   NoNetworkPopup}
                          .join(QLatin1Char('\n'));
    QVERIFY2(candidates.contains(events.mid(0, 6).join(QLatin1Char('\n'))),
             qPrintable(events.mid(0, 8).join(QLatin1Char('\n'))));
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("popup:")).size(), 1);
    // Each reason for no answer is told once: the refusal, then the time-out.
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("Erreur réseau")),
             (QStringList {refusedLine, QStringLiteral("log:Erreur réseau: ") + timedOut.mid(2)}));
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("Réponse du site web MERLOX: 503:")).size(), 1);
    QCOMPARE(events.count(SiteBack), 1);
    QCOMPARE(cloudEvents.events.filter(QStringLiteral(" en attente publié(s).")),
             QStringList {waitingPublished(count)});
    QVERIFY(events.indexOf(waitingPublished(count)) > events.indexOf(SiteBack));
    // While a page still failed, the tick was not shown for another's.
    QVERIFY(events.indexOf(QStringLiteral("status:1")) > events.indexOf(SiteBack));
    QCOMPARE(bridge.account.linkStatus(), 1);
    QCOMPARE(cloudEvents.events.count(Sending), count);
}

// The program killed in the middle of a burst, then started again on the
// same queue: every document reaches the site, in order on its page; only
// the posts in flight at the kill, at most one per page, are taken twice.
void TestDeliveryFaults::killedInABurst()
{
    const int burst = 300;
    const int killAt = 100;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString queue = dir.filePath(QStringLiteral("queue"));
    Site site(Site::Unavailable);
    QVERIFY(site.isListening());
    Simulator simulator({"--count", QString::number(burst), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());

    // The site answers 503 until the whole burst waits on disk.
    auto first = std::make_unique<BridgeRun>(queue, site.url(), simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(first->waiting, burst, 30000);
    QCOMPARE(site.taken.size(), 0);

    // Then it takes posts; the program is killed as the site takes the
    // hundredth, before its answer leaves.
    BridgeRun *killed = first.get();
    site.onTaken = [killed, killAt](int taken) {
        if (taken == killAt)
            killed->kill();
    };
    site.mode = Site::Accept;
    QTRY_VERIFY_WITH_TIMEOUT(!first->isRunning(), 30000);
    QCOMPARE(first->exitStatus(), QProcess::CrashExit);
    site.onTaken = nullptr;
    // What the killed run had sent is read before the next run starts.
    endKilledRunsConnections(site);
    QTRY_COMPARE_WITH_TIMEOUT(site.server().openConnections(), 0, 10000);
    const QVector<SitePost> beforeKill = site.taken;
    QVERIFY2(beforeKill.size() >= killAt && beforeKill.size() <= killAt + 2,
             qPrintable(QString::number(beforeKill.size())));
    first.reset();

    // Started again without the scoring server: what waited goes.
    BridgeRun second(queue, site.url());
    QTRY_VERIFY_WITH_TIMEOUT(second.waiting == 0 && !second.logs.isEmpty(), 30000);
    const QVector<SitePost> afterKill = site.taken.mid(beforeKill.size());
    int twice = 0;
    CHECKED(checkAcrossKill(beforeKill, afterKill, simulatedStream(burst), &twice));
    qInfo("%d of %d documents taken before the kill, %d of them taken again after it", int(beforeKill.size()), burst,
          twice);
    // The post the site took as the kill came was in flight; at most the
    // last two taken on each page go again (checked page by page above).
    QVERIFY(twice >= 1);
    // What the killed run had not seen taken was still in the queue.
    const int left = burst - (int(beforeKill.size()) - twice);
    QCOMPARE(second.logs.filter(QStringLiteral("session précédente")),
             QStringList {QStringLiteral("log:%1 document(s) d'une session précédente en attente d'envoi.").arg(left)});
    QCOMPARE(site.answered.value(200), burst + twice);
}

// The program killed (SIGKILL) at twenty moments of one event and started
// again on the same queue each time: in a burst, in an outage of the site
// (503, its port closed, or posts never answered), in the middle of a
// checkpoint and in the middle of the salvage of a damaged store. The test
// kills the burst and outage runs itself, as a run has stored a number of
// documents or as the site takes a post; a checkpoint or a salvage is too
// short to aim at from outside, so those runs kill themselves at a seeded
// write of SQLite's (killswitch.h). At the end every document a run had
// stored reaches the site, in order on its page (those the test's damage
// made unreadable excepted); a document is taken twice only if its post was
// in flight at a kill. MERLOX_KILL_SEED picks other moments.
void TestDeliveryFaults::killedAtAnyMoment()
{
    if (qEnvironmentVariableIsEmpty("MERLOX_KILL_LOOP"))
        QSKIP("run by faults.delivery.kills");
    bool seedGiven = false;
    const int seedValue = qEnvironmentVariableIntValue("MERLOX_KILL_SEED", &seedGiven);
    const quint32 seed = seedGiven ? quint32(seedValue) : 39;
    QRandomGenerator random(seed);
    QElapsedTimer clock;
    clock.start();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString queue = dir.filePath(QStringLiteral("queue"));
    const QString storeFile = queue + QLatin1Char('/') + DeliveryStore::fileName();
    Site site;
    QVERIFY(site.isListening());
    // One event whose sequence runs on from one connection to the next, as
    // fast as the bridge reads it; what a killed run had not read is not
    // sent again.
    Simulator simulator({"--count", "100000", "--rate", "0", "--announce-interval", "0", "--continue"});
    QVERIFY(simulator.port());

    // What the runs told stored, what the test's damage made unreadable,
    // and the documents whose post may have been in flight at a kill: the
    // last two the site took on each page before it (the page's next post
    // leaves before the removal of the one taken is committed).
    QSet<int> stored;
    QSet<int> unreadable;
    QSet<int> inFlightAtAKill;
    // The site's posts read so far, with their sequence numbers.
    QVector<int> takenSequences;
    const auto readTaken = [&] {
        for (qsizetype i = takenSequences.size(); i < site.taken.size(); ++i)
            takenSequences << postedSequence(site.taken.at(i).data);
    };

    enum Moment { Burst, Outage, Checkpoint, Salvage };
    static const char *const momentNames[] = {"burst", "outage", "checkpoint", "salvage"};
    const QVector<Moment> plan {Burst,      Burst,  Outage,     Checkpoint, Burst,   Outage,  Outage,
                                Checkpoint, Burst,  Outage,     Checkpoint, Salvage, Salvage, Salvage,
                                Burst,      Outage, Checkpoint, Outage,     Burst,   Burst};
    QCOMPARE(plan.size(), 20);
    QMap<QString, int> kills;
    int closedBySite = 0;

    for (int k = 0; k < plan.size(); ++k) {
        const Moment moment = plan.at(k);
        QString how;
        QStringList environment {QStringLiteral("DELIVERY_RUN_STORED=1")};
        int simulatorPort = simulator.port();
        // Stored for the first time in this run: the kill's measure.
        int storedHere = 0;
        int killAtStored = 0;
        int killAtTaken = 0;
        const int takenBefore = int(site.taken.size());
        site.mode = Site::Accept;
        if (!site.isListening())
            QVERIFY(site.comeBack());

        switch (moment) {
        case Burst:
            if (random.bounded(2) == 0) {
                killAtStored = 30 + int(random.bounded(270));
                how = QStringLiteral("at document %1 stored").arg(killAtStored);
            } else {
                killAtTaken = 20 + int(random.bounded(180));
                how = QStringLiteral("as the site takes post %1").arg(killAtTaken);
            }
            break;
        case Outage: {
            killAtStored = 100 + int(random.bounded(400));
            const int way = int(random.bounded(3));
            if (way == 0) {
                site.mode = Site::Unavailable;
                how = QStringLiteral("503");
            } else if (way == 1) {
                site.goDown();
                how = QStringLiteral("port closed");
            } else {
                site.mode = Site::Hang;
                how = QStringLiteral("posts unanswered");
            }
            how += QStringLiteral(", at document %1 stored").arg(killAtStored);
            break;
        }
        case Checkpoint: {
            // The site answers 503: nothing is in flight between tries, and
            // the WAL is copied into the file as soon as it is long.
            site.mode = Site::Unavailable;
            const int write = 1 + int(random.bounded(64));
            environment << QStringLiteral("DELIVERY_RUN_KILL_AT=database:%1").arg(write);
            how = QStringLiteral("at write %1 to the database file").arg(write);
            break;
        }
        case Salvage: {
            if (k == 0 || plan.at(k - 1) != Salvage) {
                // What the store lists, then 64 KB of its file overwritten,
                // as in damagedStore(); what still reads is what a copy's
                // salvage carries. The file rewritten without free pages
                // first, so that the bytes overwritten are in use and the
                // damage shows.
                QSet<int> listed;
                {
                    DeliveryStore store;
                    QVERIFY(store.open(queue));
                    for (int page = 0; page < DeliveryStore::PageCount; ++page)
                        for (const quint64 seq : store.seqs(DeliveryStore::Page(page)))
                            if (const std::optional<DeliveryStore::Entry> e = store.entry(seq))
                                listed << postedSequence(dataField("data=" + e->payload));
                }
                sqlite3 *db = nullptr;
                QCOMPARE(sqlite3_open(QFile::encodeName(storeFile).constData(), &db), SQLITE_OK);
                QCOMPARE(sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK);
                QCOMPARE(sqlite3_close(db), SQLITE_OK);
                QFile file(storeFile);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY2(file.size() > 1024 * 1024, qPrintable(QString::number(file.size())));
                QVERIFY(file.seek(file.size() / 2));
                QCOMPARE(file.write(QByteArray(64 * 1024, '\x5a')), qint64(64 * 1024));
                file.close();
                const QString copy = dir.filePath(QStringLiteral("copy-%1").arg(k));
                QVERIFY(QDir().mkpath(copy));
                QVERIFY(QFile::copy(storeFile, copy + QLatin1Char('/') + DeliveryStore::fileName()));
                QSet<int> readable;
                {
                    DeliveryStore store;
                    QSignalSpy damaged(&store, &DeliveryStore::damaged);
                    QVERIFY(store.open(copy));
                    QCOMPARE(damaged.size(), 1);
                    for (int page = 0; page < DeliveryStore::PageCount; ++page)
                        for (const quint64 seq : store.seqs(DeliveryStore::Page(page)))
                            if (const std::optional<DeliveryStore::Entry> e = store.entry(seq))
                                readable << postedSequence(dataField("data=" + e->payload));
                }
                unreadable += listed - readable;
                qInfo("the store damaged: %d of the %d documents it lists still read", int(readable.size()),
                      int(listed.size()));
            }
            // The store opens before the link: no stream.
            simulatorPort = 0;
            const int write = 1 + int(random.bounded(200));
            environment << QStringLiteral("DELIVERY_RUN_KILL_AT=wal:%1").arg(write);
            how = QStringLiteral("at write %1 to a WAL").arg(write);
            break;
        }
        }

        BridgeRun run(queue, site.url(), simulatorPort, environment);
        const qint64 pid = run.pid();
        QVERIFY(pid > 0);
        // Counted as the lines come, so that the kill falls at once.
        int seen = 0;
        run.onLine = [&] {
            for (; seen < run.stored.size(); ++seen) {
                const int sequence = run.stored.at(seen);
                if (!stored.contains(sequence)) {
                    stored.insert(sequence);
                    ++storedHere;
                }
            }
            if (killAtStored && storedHere >= killAtStored)
                run.kill();
        };
        if (killAtTaken)
            site.onTaken = [&](int taken) {
                if (taken - takenBefore == killAtTaken)
                    run.kill();
            };
        if (moment == Salvage) {
            // A store that opens was not salvaged: the kill before left no
            // damaged file where the store looks. Its documents are missed
            // at the end.
            QVERIFY(waitUntil([&] { return !run.isRunning() || run.open; }, 30000));
            if (run.open) {
                how += QStringLiteral(", but the store opened without a salvage");
                run.kill();
            }
        }
        QVERIFY2(waitUntil([&] { return !run.isRunning(); }, 30000),
                 qPrintable(QStringLiteral("kill %1 (%2, %3) did not come")
                                .arg(k + 1)
                                .arg(QLatin1String(momentNames[moment]), how)));
        site.onTaken = nullptr;
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);
        // What the killed run sent is read before the next run starts.
        closedBySite += endKilledRunsConnections(site);
        QTRY_COMPARE_WITH_TIMEOUT(site.server().openConnections(), 0, 10000);
        readTaken();
        QMap<QString, QVector<int>> lastTaken;
        for (qsizetype i = takenBefore; i < site.taken.size(); ++i)
            lastTaken[site.taken.at(i).page] << takenSequences.at(i);
        for (const QVector<int> &page : qAsConst(lastTaken))
            for (qsizetype i = qMax<qsizetype>(0, page.size() - 2); i < page.size(); ++i)
                inFlightAtAKill << page.at(i);
        ++kills[QLatin1String(momentNames[moment])];
        qInfo("kill %d, %s, %s: %d stored, %d taken (%.1f s)", k + 1, momentNames[moment], qPrintable(how), storedHere,
              int(site.taken.size() - takenBefore), clock.elapsed() / 1000.0);
    }

    // The last run, left to end: the site back, no stream.
    site.mode = Site::Accept;
    if (!site.isListening())
        QVERIFY(site.comeBack());
    const QSet<int> owed = stored - unreadable;
    const int takenAtLast = int(site.taken.size());
    {
        BridgeRun last(queue, site.url());
        QElapsedTimer drain;
        drain.start();
        // Until what it owes is taken, or nothing waits: what is missing
        // then is told below.
        waitUntil(
            [&] {
                readTaken();
                const QSet<int> taken(takenSequences.cbegin(), takenSequences.cend());
                return !last.isRunning() || (last.open && (last.waiting == 0 || (owed - taken).isEmpty()));
            },
            60000);
        QVERIFY(last.isRunning());
        qInfo("the last run: %d documents taken in %.1f s", int(site.taken.size() - takenAtLast),
              drain.elapsed() / 1000.0);
        last.close();
        QTRY_VERIFY_WITH_TIMEOUT(!last.isRunning(), 30000);
        QCOMPARE(last.exitStatus(), QProcess::NormalExit);
        QCOMPARE(last.exitCode(), 0);
    }
    readTaken();

    // Every post a document sent, in order on its page; a document again
    // only if it was in flight at a kill.
    QMap<QString, int> newest;
    int twice = 0;
    QSet<int> taken;
    for (qsizetype i = 0; i < site.taken.size(); ++i) {
        const SitePost &post = site.taken.at(i);
        const int sequence = takenSequences.at(i);
        QVERIFY2(sequence > 0 && post.data == simulatedDocument(sequence) && post.page == simulatedPath(sequence),
                 qPrintable(QStringLiteral("post %1 of %2 is no document sent").arg(i + 1).arg(post.page)));
        if (sequence > newest.value(post.page)) {
            newest[post.page] = sequence;
        } else {
            QVERIFY2(taken.contains(sequence) && inFlightAtAKill.contains(sequence),
                     qPrintable(QStringLiteral("%1: document %2 taken after %3, and not in flight at a kill")
                                    .arg(post.page)
                                    .arg(sequence)
                                    .arg(newest.value(post.page))));
            ++twice;
        }
        taken << sequence;
    }
    QList<int> missing = (owed - taken).values();
    std::sort(missing.begin(), missing.end());
    QStringList firstMissing;
    for (int i = 0; i < qMin(10, int(missing.size())); ++i)
        firstMissing << QString::number(missing.at(i));
    QVERIFY2(missing.isEmpty(),
             qPrintable(QStringLiteral("%1 of %2 documents stored never reached the site: %3")
                            .arg(missing.size())
                            .arg(owed.size())
                            .arg(firstMissing.join(QLatin1String(", ")))));
    qInfo("seed %u: %d kills (%d in bursts, %d in outages, %d in checkpoints, %d in salvages), %d documents "
          "stored, %d taken by the site, %d of them twice (in flight at a kill), %d lost to the damage the test "
          "made, in %.1f s",
          seed, int(plan.size()), kills.value(QStringLiteral("burst")), kills.value(QStringLiteral("outage")),
          kills.value(QStringLiteral("checkpoint")), kills.value(QStringLiteral("salvage")), int(stored.size()),
          int(taken.size()), twice, int((unreadable & stored).size()), clock.elapsed() / 1000.0);
#ifdef Q_OS_WIN
    qInfo("%d connections of killed runs closed by the site", closedBySite);
#else
    Q_UNUSED(closedBySite)
#endif
}

void TestDeliveryFaults::passwordTypedAfterRefusal_data()
{
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<int>("refusalsTold");

    QTest::newRow("the right one") << QStringList {QString(Password)} << 1;
    // A change of the account is tried at once, and a refusal of the new
    // one told anew.
    QTest::newRow("a wrong one, then the right one") << QStringList {QStringLiteral("still wrong"), Password} << 2;
}

// The site refuses the account: the documents wait, each page held after
// one refusal, and the operator hears of it once. Once the operator types
// the right password, they all go, in order.
void TestDeliveryFaults::passwordTypedAfterRefusal()
{
    QFETCH(QStringList, typed);
    QFETCH(int, refusalsTold);

    const int burst = 30;
    Site site(Site::CheckPassword);
    site.password = Password.toUtf8();
    QVERIFY(site.isListening());
    Simulator simulator({"--count", QString::number(burst), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    Bridge bridge;
    bridge.useSite(site.url(), User, QStringLiteral("wrong password"));
    AccountRecorder cloudEvents(&bridge.account);
    PageAnswers answers(bridge.account.publisher()->httpClient());
    bridge.connectLink(Host, simulator.port());

    QTRY_VERIFY_WITH_TIMEOUT(bridge.account.waitingCount() == burst && answers.failedOnEachPage() == 1, 20000);
    QCOMPARE(site.answered.value(401), 3);
    QCOMPARE(told(cloudEvents.events), (QStringList {QStringLiteral("status:0"), BadAccount, BadAccountPopup}));
    QCOMPARE(bridge.account.linkStatus(), 0);

    for (int i = 0; i < typed.size() - 1; ++i) {
        bridge.account.setPassword(typed.at(i));
        QTRY_COMPARE_WITH_TIMEOUT(answers.failedOnEachPage(), 2 + i, 10000);
        QCOMPARE(bridge.account.waitingCount(), burst);
    }
    bridge.account.setPassword(typed.last());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.account.waitingCount(), 0, 10000);

    const QString mismatch = streamMismatch(site.taken, simulatedStream(burst));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(site.answered.value(401), 3 * typed.size());
    QCOMPARE(cloudEvents.events.count(BadAccount), refusalsTold);
    QCOMPARE(cloudEvents.events.count(BadAccountPopup), refusalsTold);
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("popup:")).size(), refusalsTold);
    QCOMPARE(cloudEvents.events.count(SiteBack), 1);
    QCOMPARE(cloudEvents.events.filter(QStringLiteral(" en attente publié(s).")),
             QStringList {waitingPublished(burst)});
    QCOMPARE(bridge.account.linkStatus(), 1);
}

// The queue's folder on a disk that fills up, a small tmpfs in a private
// mount namespace: the operator hears that the queue cannot be written, and
// the documents are still published, those that waited and those that
// come afterwards. The test runs itself there again and reports what that
// run found.
void TestDeliveryFaults::queueDiskFull()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no small tmpfs to mount for a full disk");
#else
    const QString inside = qEnvironmentVariable("MERLOX_DELIVERY_TMPFS");
    if (inside.isEmpty()) {
        // A ctest entry of its own runs this case, so that it shows as
        // skipped, not passed, where no tmpfs can be mounted.
        if (qEnvironmentVariableIsEmpty("MERLOX_TMPFS_CASES"))
            QSKIP("run by faults.delivery.diskfull");
        QTemporaryDir mountPoint;
        QVERIFY(mountPoint.isValid());
        // Root (as in CI) mounts in a mount namespace of its own; a user
        // needs a user namespace around it.
        const QString unshareMode = ::geteuid() == 0 ? QStringLiteral("-m") : QStringLiteral("-rm");
        const QString mount = QStringLiteral("mount -t tmpfs -o size=1m tmpfs \"$0\"");
        QProcess probe;
        probe.start(QStringLiteral("unshare"),
                    {unshareMode, QStringLiteral("sh"), QStringLiteral("-c"), mount, mountPoint.path()});
        if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            QSKIP(qPrintable(QStringLiteral("no private tmpfs can be mounted here: %1%2")
                                 .arg(probe.errorString(), QString::fromLocal8Bit(probe.readAllStandardError()))));
        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("unshare"),
                  {unshareMode, QStringLiteral("sh"), QStringLiteral("-c"),
                   mount + QStringLiteral(" && MERLOX_DELIVERY_TMPFS=\"$0\" exec \"$1\" queueDiskFull -maxwarnings 0"),
                   mountPoint.path(), QCoreApplication::applicationFilePath()});
        QVERIFY(run.waitForFinished(90000));
        const QByteArray out = run.readAll();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, out.right(20000).constData());
        QVERIFY2(out.contains("PASS   : TestDeliveryFaults::queueDiskFull()"), out.right(20000).constData());
        const QByteArray tag = "TestDeliveryFaults::queueDiskFull() ";
        for (const QByteArray &line : out.split('\n'))
            if (line.startsWith("QINFO") && line.contains(tag))
                qInfo("in the mount namespace: %s", line.mid(line.indexOf(tag) + tag.size()).constData());
        return;
    }

    // 1 MB, 600 KB of it taken by a file of someone else's: room for a
    // score of the documents, which are 7 to 30 KB.
    QFile filler(inside + QStringLiteral("/filler"));
    QVERIFY(filler.open(QIODevice::WriteOnly));
    QCOMPARE(filler.write(QByteArray(600 * 1024, 'f')), qint64(600 * 1024));
    filler.close();
    const int burst = 60;
    Site site(Site::Unavailable);
    QVERIFY(site.isListening());
    Simulator simulator({"--count", QString::number(burst), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    BridgeOptions options;
    options.queueFolder = inside + QStringLiteral("/queue");
    Bridge bridge(options);
    bridge.useSite(site.url(), User, Password);
    AccountRecorder cloudEvents(&bridge.account);
    LinkRecorder linkEvents(&bridge.link);
    PageAnswers answers(bridge.account.publisher()->httpClient());

    // The site is down while the burst comes: the documents pile up in the
    // queue until the disk is full, then in memory.
    bridge.connectLink(Host, simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.account.waitingCount(), burst, 30000);
    const QStringList storage = cloudEvents.events.filter(QStringLiteral("La file d'attente des documents"));
    QCOMPARE(storage.size(), 1);
    QVERIFY2(storage.first().startsWith(QStringLiteral("log:La file d'attente des documents ne peut pas être écrite "
                                                       "sur le disque (")),
             qPrintable(storage.first()));
    QVERIFY2(storage.first().contains(qt_error_string(ENOSPC)), qPrintable(storage.first()));
    QVERIFY2(storage.first().endsWith(QStringLiteral(". Les documents sont envoyés sans copie de secours: ceux en "
                                                     "attente seront perdus si le programme s'arrête.")),
             qPrintable(storage.first()));

    // The site back: what waited goes, from the disk and from memory, then
    // a burst that finds the site up.
    site.mode = Site::Accept;
    QTRY_COMPARE_WITH_TIMEOUT(bridge.account.waitingCount(), 0, 30000);
    emit bridge.viewController.disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(linkEvents.count(QStringLiteral("disconnected()")), 1, 10000);
    bridge.connectLink(Host, simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(answers.acceptedCount(), 2 * burst, 30000);
    QCOMPARE(bridge.account.waitingCount(), 0);
    const QString mismatch = streamMismatch(site.taken, simulatedStream(burst, 2));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("La file d'attente des documents")).size(), 1);
    QCOMPARE(bridge.account.linkStatus(), 1);
    qInfo("%d documents published with the queue's disk full", 2 * burst);
#endif
}

// Another copy of the program runs on the same queue folder: the operator
// hears, once the program runs, that the queue cannot be written and why,
// and the documents are still published.
void TestDeliveryFaults::queueFolderInUse()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("queue"));
    Site site;
    QVERIFY(site.isListening());
    BridgeRun other(folder, site.url());
    QTRY_VERIFY_WITH_TIMEOUT(other.open, 10000);
    QVERIFY(other.isRunning());

    Simulator simulator({"--count", "3", "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    BridgeOptions options;
    options.queueFolder = folder;
    Bridge bridge(options);
    // Listened to once built, as start-up wires the publisher.
    AccountRecorder cloudEvents(&bridge.account);
    PageAnswers answers(bridge.account.publisher()->httpClient());
    bridge.useSite(site.url(), User, Password);
    bridge.connectLink(Host, simulator.port());
    QTRY_COMPARE_WITH_TIMEOUT(answers.acceptedCount(), 3, 10000);

    QCOMPARE(cloudEvents.events.filter(QStringLiteral("La file d'attente des documents")),
             QStringList {QStringLiteral("log:La file d'attente des documents ne peut pas être écrite sur le disque "
                                         "(%1: in use by another running copy). Les documents sont "
                                         "envoyés sans copie de secours: ceux en attente seront perdus si le "
                                         "programme s'arrête.")
                              .arg(folder)});
    const QString mismatch = streamMismatch(site.taken, simulatedStream(3));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(bridge.account.waitingCount(), 0);
    QCOMPARE(other.waiting, -1);
}

// An https site whose certificate comes from an authority the system does
// not know: no byte of the post, the account with it, reaches the site; the
// operator hears why, once; the document waits.
void TestDeliveryFaults::certificateNotTrusted()
{
    Site site;
    // The test authority, which no store knows (make-test-pki.sh).
    QVERIFY(site.server().useTls(QStringLiteral("site")));
    const QString url = site.server().url(QStringLiteral("/merlox")).toString();
    QVERIFY(url.startsWith(QLatin1String("https://")));
    Simulator simulator({"--count", "1", "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    Bridge bridge;
    bridge.useSite(url, User, Password);
    AccountRecorder cloudEvents(&bridge.account);
    PageAnswers answers(bridge.account.publisher()->httpClient());
    // Wine's Schannel checks no certificate of its own accord (Windows'
    // does): there libcurl's own check, which a bundle of authorities turns
    // on, refuses the site, the bundle's authority not being the site's.
    if (runsUnderWine())
        bridge.account.publisher()->httpClient()->setCaBundleForTests(
            TlsRelay::pkiFile(QStringLiteral("other-ca.pem")));
    bridge.connectLink(Host, simulator.port());

    // Tried twice: the second refusal is not told again.
    QTRY_VERIFY_WITH_TIMEOUT(answers.failures.size() >= 2, 20000);
    QVERIFY(site.server().connections() >= 2);
    QCOMPARE(site.server().requests.size(), 0);
    // The reason as the TLS library gives it, OpenSSL's or Schannel's.
#ifdef Q_OS_WIN
    const QString prefix = QStringLiteral("0 SSL handshake failed: schannel: ");
#else
    const QString prefix = QStringLiteral("0 SSL handshake failed: SSL certificate problem: ");
#endif
    QVERIFY2(answers.failures.first().startsWith(prefix), qPrintable(answers.failures.first()));
    QCOMPARE(told(cloudEvents.events),
             (QStringList {NoNetworkLine, QStringLiteral("log:Erreur réseau: ") + answers.failures.first().mid(2),
                           QStringLiteral("status:-1"), NoNetworkPopup}));
    QCOMPARE(bridge.account.linkStatus(), -1);
    QCOMPARE(bridge.account.waitingCount(), 1);
}

// The site refuses every document for two seconds (413, a limit on the size
// of posts) in a stream of 20 a second: the refused documents are set
// aside, kept in the store with the answer, and the operator hears of it
// once; the documents after the spell arrive at once, in order on their
// page, instead of each page waiting minutes behind a document the site
// will never take.
void TestDeliveryFaults::refusalSpell()
{
    const int count = 160; // 8 s at 20 a second
    Site site;
    QVERIFY(site.isListening());
    Simulator simulator({"--count", QString::number(count), "--rate", "20", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    Bridge bridge;
    bridge.useSite(site.url(), User, Password);
    AccountRecorder cloudEvents(&bridge.account);
    bridge.connectLink(Host, simulator.port());

    QTRY_VERIFY_WITH_TIMEOUT(site.taken.size() >= 30, 20000);
    site.mode = Site::TooLarge;
    QTimer::singleShot(2000, [&site] { site.mode = Site::Accept; });
    QTRY_VERIFY_WITH_TIMEOUT(site.mode == Site::Accept, 10000);
    QElapsedTimer afterSpell;
    afterSpell.start();
    const int refusedCount = int(site.refused.size());
    QVERIFY(refusedCount >= 20);

    // Every document is taken or was refused once; none waits.
    QTRY_VERIFY_WITH_TIMEOUT(site.taken.size() + site.refused.size() == count, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(bridge.account.waitingCount(), 0, 5000);
    qInfo("%d documents refused during the spell; the rest taken %lld ms after it", refusedCount, afterSpell.elapsed());
    QCOMPARE(int(site.refused.size()), refusedCount);
    // In order on each page, with the refused ones left out.
    QVector<int> stream;
    for (int sequence = 1; sequence <= count; ++sequence) {
        const QByteArray doc = simulatedDocument(sequence);
        if (std::none_of(site.refused.cbegin(), site.refused.cend(),
                         [&doc](const SitePost &post) { return post.data == doc; }))
            stream << sequence;
    }
    const QString mismatch = streamMismatch(site.taken, stream);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

    // Told once, then that the site takes documents again.
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("Réponse du site web MERLOX: 413:")).size(), 1);
    QCOMPARE(cloudEvents.events.count(SiteBack), 1);
    QCOMPARE(cloudEvents.events.filter(QStringLiteral("popup:")).size(), 0);
    QCOMPARE(bridge.account.linkStatus(), 1);
    // Kept for support, with the site's answer.
    const QVector<DeliveryStore::Refusal> kept = bridge.account.publisher()->delivery()->store()->refusals();
    QCOMPARE(kept.size(), refusedCount);
    QCOMPARE(kept.last().status, 413);
    QCOMPARE(kept.last().answer, QStringLiteral("Request Entity Too Large"));
    QCOMPARE(dataField("data=" + kept.last().payload), site.refused.last().data);

    // And each one as a file beside the run logs, which the line that told
    // of the refusal names: the first one's.
    const QString folder = Publisher::refusedFolderBeside(Publisher::defaultQueueFolder());
    QTRY_COMPARE_WITH_TIMEOUT(int(QDir(folder).entryList(QDir::Files).size()), refusedCount, 5000);
    const QString keptLine = QStringLiteral("log:Document refusé enregistré pour le support: ");
    QTRY_COMPARE_WITH_TIMEOUT(cloudEvents.events.filter(keptLine).size(), 1, 5000);
    QFile first(cloudEvents.events.filter(keptLine).first().mid(keptLine.size()));
    QVERIFY2(first.open(QIODevice::ReadOnly), qPrintable(first.fileName()));
    QVERIFY(first.readAll().endsWith(QByteArray("):\n" + site.refused.first().data + '\n')));
}

// The matches page held by the site (404) while the other pages take a
// burst of about 50 MB: the documents waiting on the held page keep the
// store's file at about their size, whatever flowed past them.
void TestDeliveryFaults::pageHeldWhileOthersFlow()
{
    const int count = 3300;
    Site site;
    site.heldPage = QStringLiteral("/updatematches.php");
    QVERIFY(site.isListening());
    Simulator simulator({"--count", QString::number(count), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());
    Bridge bridge;
    bridge.useSite(site.url(), User, Password);
    PageAnswers answers(bridge.account.publisher()->httpClient());
    bridge.connectLink(Host, simulator.port());

    const int held = count / 3;
    QTRY_VERIFY_WITH_TIMEOUT(answers.acceptedCount() == count - held && bridge.account.waitingCount() == held, 120000);
    qint64 flowed = 0;
    for (const SitePost &post : qAsConst(site.taken))
        flowed += post.data.size();
    QVERIFY2(flowed > 40 * 1024 * 1024, qPrintable(QString::number(flowed)));
    DeliveryStore *store = bridge.account.publisher()->delivery()->store();
    store->checkpoint();
    qint64 waitingBytes = 0;
    for (const quint64 seq : store->seqs(DeliveryStore::Page::Matches))
        waitingBytes += store->entry(seq)->payload.size();
    const qint64 file = QFileInfo(store->filePath()).size();
    qInfo("%.1f MB taken on two pages, %d documents (%.1f MB) waiting on the third, store file %.1f MB",
          flowed / 1048576.0, held, waitingBytes / 1048576.0, file / 1048576.0);
    // Each waiting document takes at most its size and a page of 4 KB, and
    // the documents in flight on the other pages a few MB more.
    QVERIFY2(file < waitingBytes + held * 4096 + 8 * 1024 * 1024, qPrintable(QString::number(file)));
    const QString mismatch = streamMismatch(site.taken, simulatedStream(count));
    QVERIFY(mismatch.contains(QStringLiteral("/updatematches.php: 0 documents")));
}

// The operator closes the program while a burst comes in: every document
// the link had read is in the store when the program has ended, and goes
// out at the next start, in order on its page.
void TestDeliveryFaults::closedInABurst()
{
    const int burst = 2000;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString queue = dir.filePath(QStringLiteral("queue"));
    Site site(Site::Unavailable);
    QVERIFY(site.isListening());
    Simulator simulator({"--count", QString::number(burst), "--rate", "0", "--announce-interval", "0"});
    QVERIFY(simulator.port());

    auto first = std::make_unique<BridgeRun>(queue, site.url(), simulator.port());
    QTRY_VERIFY_WITH_TIMEOUT(first->waiting >= 200, 30000);
    first->close();
    QTRY_VERIFY_WITH_TIMEOUT(!first->isRunning(), 30000);
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    const int read = first->read;
    QVERIFY2(read >= 200, qPrintable(QString::number(read)));
    QCOMPARE(site.taken.size(), 0);
    first.reset();

    site.mode = Site::Accept;
    BridgeRun second(queue, site.url());
    QTRY_VERIFY_WITH_TIMEOUT(second.waiting == 0 && site.taken.size() >= read, 30000);
    qInfo("%d documents read before the close, %d published after the restart", read, int(site.taken.size()));
    const QString mismatch = streamMismatch(site.taken, simulatedStream(read));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(second.logs.filter(QStringLiteral("session précédente")),
             QStringList {QStringLiteral("log:%1 document(s) d'une session précédente en attente d'envoi.").arg(read)});
}

// The store's file with 64 KB overwritten in its middle between two runs:
// the program starts, says so once, never crashes, and publishes the
// documents that come afterwards; what it could read of the earlier ones
// goes too, intact and in order.
void TestDeliveryFaults::damagedStore()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString queue = dir.filePath(QStringLiteral("queue"));
    Site site(Site::Unavailable);
    QVERIFY(site.isListening());
    const int earlier = 300;
    {
        Simulator simulator({"--count", QString::number(earlier), "--rate", "0", "--announce-interval", "0"});
        QVERIFY(simulator.port());
        BridgeRun first(queue, site.url(), simulator.port());
        QTRY_COMPARE_WITH_TIMEOUT(first.waiting, earlier, 30000);
        first.close();
        QTRY_VERIFY_WITH_TIMEOUT(!first.isRunning(), 30000);
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    }
    QFile file(queue + QLatin1Char('/') + DeliveryStore::fileName());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY2(file.size() > 1024 * 1024, qPrintable(QString::number(file.size())));
    QVERIFY(file.seek(file.size() / 2));
    QCOMPARE(file.write(QByteArray(64 * 1024, '\x5a')), qint64(64 * 1024));
    file.close();

    // Later documents of another event, told apart from the earlier ones.
    const int later = 30;
    site.mode = Site::Accept;
    Simulator simulator(
        {"--count", QString::number(later), "--rate", "0", "--announce-interval", "0", "--seed", "2027"});
    QVERIFY(simulator.port());
    BridgeRun second(queue, site.url(), simulator.port());
    const EventDocuments laterDocuments(128, 2027);
    static const char *const types[] = {"ranking", "position", "matches"};
    const auto laterDocument
        = [&](int sequence) { return laterDocuments.byType(QString::fromLatin1(types[(sequence - 1) % 3]), sequence); };
    const auto laterTaken = [&] {
        return std::count_if(site.taken.cbegin(), site.taken.cend(), [&](const SitePost &post) {
            return postedSequence(post.data) <= later && post.data == laterDocument(postedSequence(post.data));
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(laterTaken() == later && second.waiting == 0, 30000);
    QVERIFY(second.isRunning());
    const QStringList damage = second.logs.filter(QStringLiteral("endommagée"));
    QCOMPARE(damage.size(), 1);
    QVERIFY2(damage.first().startsWith(QStringLiteral("log:La file d'attente des documents était endommagée: mise de "
                                                      "côté (")),
             qPrintable(damage.first()));

    // Every post is a whole document; on each page, the earlier ones in
    // order, then the later ones in order.
    QVector<SitePost> earlierTaken;
    QVector<SitePost> laterPosts;
    for (const SitePost &post : qAsConst(site.taken)) {
        const int sequence = postedSequence(post.data);
        if (post.data == laterDocument(sequence))
            laterPosts << post;
        else if (post.data == simulatedDocument(sequence))
            earlierTaken << post;
        else
            QFAIL(qPrintable(QStringLiteral("a post of %1 is no document sent").arg(post.page)));
    }
    for (const int first : {1, 2, 3}) {
        int last = 0;
        for (const SitePost &post : qAsConst(earlierTaken))
            if (post.page == simulatedPath(first)) {
                QVERIFY(postedSequence(post.data) > last);
                last = postedSequence(post.data);
            }
        last = 0;
        for (const SitePost &post : qAsConst(laterPosts))
            if (post.page == simulatedPath(first)) {
                QVERIFY(postedSequence(post.data) > last);
                last = postedSequence(post.data);
            }
    }
    qInfo("%d of %d earlier documents read back from the damaged file and published", int(earlierTaken.size()),
          earlier);
}

QTEST_GUILESS_MAIN(TestDeliveryFaults)
#include "tst_deliveryfaults.moc"
