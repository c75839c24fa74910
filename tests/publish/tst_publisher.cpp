#include "common/documentbacklog.h"
#include "credentialentry.h"
#include "delivery/documentdelivery.h"
#include "publish/eventaccount.h"
#include "publish/publisher.h"
#include "recorder.h"
#include "sitestandin.h"

#include "common/localclock.h"
#include "link/scoringserverlink.h"
#include "publish/documentencoder.h"
#include "shell/application.h"
#include "shell/logmodel.h"
#include "shell/runlogfile.h"
#include "shell/viewcontroller.h"
#include "transport/httpclient.h"

#include <QDir>
#include <QMutex>
#include <QSemaphore>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <climits>
#include <functional>
#include <memory>
#include <utility>

namespace {

const QString User = QStringLiteral("bridge");
const QString Password = QString::fromUtf8("s3cret&=+ é");
const QByteArray EncodedPassword = "s3cret%26%3D%2B+%C3%A9";

const QString Sending = QStringLiteral("log:Envoi des données sur internet...");
const QString NoNetwork[] = {
    QStringLiteral("log:Les données n'ont pas été postées. Impossible de sortir sur internet."),
    QStringLiteral("status:-1"),
    QStringLiteral("popup:-1|Problème réseau|Impossible de sortir sur internet. Vérifiez que cet ordinateur est "
                   "connecté à internet."),
};

const QString NoStoreLine
    = QStringLiteral("log:Trousseau indisponible: le mot de passe ne sera pas conservé après cette session.");

const char RankingDocument[] = R"({ "rows": [ {"score": 12, "name": "Zoé"} ], "dataType": "ranking" })";

void act(EventAccount &cloud, const QString &action)
{
    if (action == QLatin1String("publish"))
        cloud.publish();
    else if (action == QLatin1String("hide"))
        cloud.hide();
    else
        cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(action.toUtf8()));
}

int statusChanges(const AccountRecorder &recorder)
{
    return recorder.events.filter(QRegularExpression(QStringLiteral("^status:"))).size();
}

} // namespace

class TestPublisher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void requestsAsSent_data();
    void requestsAsSent();
    void replies_data();
    void replies();
    void unknownDocumentTypesSendNothing_data();
    void unknownDocumentTypesSendNothing();
    void documentsNotPostedLeaveTheBacklogAtOnce_data();
    void documentsNotPostedLeaveTheBacklogAtOnce();
    void handedOverDocumentsAreStoredOnePerTurn();
    void documentsWaitForThePasswordBeingStored_data();
    void documentsWaitForThePasswordBeingStored();
    void publisherInItsOwnThreadTellsTheSame_data();
    void publisherInItsOwnThreadTellsTheSame();
    void windowHearsTheLinesStampedWhereTold_data();
    void windowHearsTheLinesStampedWhereTold();
    void earlierRunsDocumentsGoOutFromThePublishersThread();
    void hideWaitsForTheShowBeforeIt();
};

void TestPublisher::initTestCase()
{
    useTestSettingsIdentity();
}

void TestPublisher::init()
{
    QSettings().clear();
#ifdef Q_OS_WIN
    // The Credential Manager is always there and keeps what an earlier case
    // typed: each case starts without a kept password, as on Linux. Without
    // this, a run started for a case posts before the case has looked at
    // what waits.
    removeCredentialEntry();
#endif
    // Documents an earlier case left waiting would go out in this one.
    QDir(Publisher::defaultQueueFolder()).removeRecursively();
}

void TestPublisher::requestsAsSent_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("eventName");
    QTest::addColumn<QDate>("eventDate");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("requestLine");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("debugLine");
    QTest::addColumn<int>("status");

    const QByteArray account = "username=bridge&password=" + EncodedPassword;

    QTest::newRow("show") << "/merlox" << QString::fromUtf8("Tournoi d'été & co = 1+1") << QDate(2024, 6, 15) << 12
                          << "publish"
                          << "POST /merlox/show.php HTTP/1.1"
                          << account
            + "&eventname=Tournoi+d%27%C3%A9t%C3%A9+%26+co+%3D+1%2B1&eventdate=2024-06-15+09%3A00%3A00"
                          << "Posting event info with date=&eventdate=2024-06-15 09:00:00" << 200;
    QTest::newRow("show with an invalid date and the last start time")
        << "/merlox"
        << "T" << QDate() << 71 << "publish"
        << "POST /merlox/show.php HTTP/1.1" << account + "&eventname=T&eventdate=+23%3A45%3A00"
        << "Posting event info with date=&eventdate= 23:45:00" << 200;
    QTest::newRow("show under a URL ending in a slash")
        << "/merlox/"
        << "T" << QDate(2024, 6, 15) << 0 << "publish"
        << "POST /merlox//show.php HTTP/1.1" << account + "&eventname=T&eventdate=2024-06-15+06%3A00%3A00"
        << "Posting event info with date=&eventdate=2024-06-15 06:00:00" << 404;
    QTest::newRow("hide carries only the account") << "/merlox"
                                                   << "T" << QDate(2024, 6, 15) << 12 << "hide"
                                                   << "POST /merlox/hide.php HTTP/1.1" << account << QString() << 200;
    QTest::newRow("ranking, compact and whole")
        << "/merlox"
        << "T" << QDate(2024, 6, 15) << 12 << RankingDocument << "POST /merlox/updateranking.php HTTP/1.1"
        << account
            + "&data=%7B%22dataType%22%3A%22ranking%22%2C%22rows%22%3A%5B%7B%22name%22%3A%22Zo%C3%A9%22%2C%22score%22%"
              "3A12%7D%5D%7D"
        << R"({"dataType":"ranking","rows":[{"name":"Zoé","score":12}]})" << 200;
    QTest::newRow("position to the plural page")
        << "/merlox"
        << "T" << QDate(2024, 6, 15) << 12 << R"({"dataType":"position","n":1})"
        << "POST /merlox/updatepositions.php HTTP/1.1"
        << account + "&data=%7B%22dataType%22%3A%22position%22%2C%22n%22%3A1%7D"
        << R"({"dataType":"position","n":1})" << 200;
    QTest::newRow("matches") << "/merlox"
                             << "T" << QDate(2024, 6, 15) << 12 << R"({"dataType":"matches"})"
                             << "POST /merlox/updatematches.php HTTP/1.1"
                             << account + "&data=%7B%22dataType%22%3A%22matches%22%7D"
                             << R"({"dataType":"matches"})" << 200;
}

void TestPublisher::requestsAsSent()
{
    QFETCH(QString, prefix);
    QFETCH(QString, eventName);
    QFETCH(QDate, eventDate);
    QFETCH(int, index);
    QFETCH(QString, action);
    QFETCH(QString, requestLine);
    QFETCH(QByteArray, body);
    QFETCH(QString, debugLine);
    QFETCH(int, status);

    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    ConsoleCapture console;
    EventAccount cloud;
    cloud.setUrl(site.url(prefix));
    cloud.setUserId(User);
    cloud.setPassword(Password);
    cloud.setEventName(eventName);
    cloud.setEventDate(eventDate);
    cloud.setTimeChooserIndex(index);
    AccountRecorder recorder(&cloud);

    act(cloud, action);
    QTRY_COMPARE_WITH_TIMEOUT(statusChanges(recorder), 1, 10000);

    const QList<QJsonObject> requests = site.requests();
    QCOMPARE(requests.size(), 1);
    const QJsonObject request = requests.first();
    QCOMPARE(request.value("request_line").toString(), requestLine);
    QCOMPARE(request.value("body").toString().toLatin1(), body);
    QCOMPARE(request.value("status").toInt(), status);

    QMap<QString, QString> headers;
    for (const QJsonValue &pair : request.value("headers").toArray())
        headers.insert(pair.toArray().at(0).toString().toLower(), pair.toArray().at(1).toString());
    QCOMPARE(headers.value("content-type"), QStringLiteral("application/x-www-form-urlencoded"));
    QCOMPARE(headers.value("content-length"), QString::number(body.size()));
    QCOMPARE(headers.value("host"), QStringLiteral("127.0.0.1:%1").arg(site.port()));
    // Nothing but the content type is the system's own; the rest is the HTTP
    // client's default set.
    const QStringList defaults {"host", "content-type", "content-length", "user-agent", "accept"};
    for (const QString &name : headers.keys())
        QVERIFY2(defaults.contains(name), qPrintable(name));

    const QStringList lines = console.lines();
    if (!debugLine.isEmpty())
        QVERIFY2(lines.contains(debugLine), qPrintable(lines.join('\n')));
    QCOMPARE(lines.filter(Password), QStringList());
    QCOMPARE(lines.filter(QString::fromLatin1(EncodedPassword)), QStringList());
}

void TestPublisher::replies_data()
{
    QTest::addColumn<QStringList>("siteOptions");
    QTest::addColumn<QString>("sitePassword");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("transferTimeout");
    QTest::addColumn<QStringList>("events");
    // Whether the request reaches the stand-in: a refused connection never
    // gets to any site.
    QTest::addColumn<bool>("reachesTheSite");

    const QString url = QStringLiteral("%URL%");
    QTest::newRow("200 with a body") << QStringList() << Password << "/merlox" << 0
                                     << QStringList {Sending, "log:OK", "status:1",
                                                     "log:Réponse du site web MERLOX: OK"}
                                     << true;
    QTest::newRow("200 with an empty body")
        << QStringList {"--ok-body="} << Password << "/merlox" << 0
        << QStringList {Sending, "status:1", "log:Réponse du site web MERLOX: OK"} << true;
    QTest::newRow("401 with a body, shown first")
        << QStringList() << "another password"
        << "/merlox" << 0
        << QStringList {Sending, "log:Accès refusé", "status:0", "log:Mauvais identifiants.",
                        "popup:0|Problème identifiants|Vous n'êtes pas autorisés à poster sous cet identifiant ou le "
                        "mot de passe n'est pas valide."}
        << true;
    QTest::newRow("404 names the full URL")
        << QStringList() << Password << "/elsewhere" << 0
        << QStringList {Sending, "status:0", "log:Impossible de trouver l'URL " + url,
                        "popup:0|Adresse introuvable|" + url}
        << true;
    QTest::newRow("500 is a site in trouble") << QStringList {"--fault=500"} << Password << "/merlox" << 0
                                              << QStringList {Sending, "status:0",
                                                              "log:Réponse du site web MERLOX: 500:Error transferring "
                                                                  + url + " - server replied: Internal Server Error"}
                                              << true;
    QTest::newRow("302 not followed") << QStringList {"--fault=302"} << Password << "/merlox" << 0
                                      << QStringList {Sending, "status:0",
                                                      "log:Réponse du site web MERLOX: 302:Unknown error"}
                                      << true;
    QTest::newRow("refused connection") << QStringList {"refused"} << Password << "/merlox" << 0
                                        << (QStringList {Sending}
                                            << NoNetwork[0] << "log:Erreur réseau: Connection refused" << NoNetwork[1]
                                            << NoNetwork[2])
                                        << false;
    QTest::newRow("site that never answers")
        << QStringList {"--fault=hang"} << Password << "/merlox" << 300
        << (QStringList {Sending} << NoNetwork[0]
                                  << "log:Erreur réseau: Operation timed out: nothing sent or received for 300 ms"
                                  << NoNetwork[1] << NoNetwork[2])
        << true;
}

void TestPublisher::replies()
{
    QFETCH(QStringList, siteOptions);
    QFETCH(QString, sitePassword);
    QFETCH(QString, prefix);
    QFETCH(int, transferTimeout);
    QFETCH(QStringList, events);
    QFETCH(bool, reachesTheSite);

    const bool refused = siteOptions == QStringList {"refused"};
    SiteStandin site(User, sitePassword, refused ? QStringList() : siteOptions);
    QVERIFY(site.isRunning());
    QString url = site.url(prefix);
    if (refused) {
        // A port that was free a moment ago and that nobody listens on.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1/merlox").arg(server.serverPort());
    }

    EventAccount cloud;
    if (transferTimeout)
        cloud.publisher()->httpClient()->setTransferTimeout(transferTimeout);
    cloud.setUrl(url);
    cloud.setUserId(User);
    cloud.setPassword(Password);
    const auto backlog = std::make_shared<DocumentBacklog>();
    cloud.publisher()->setBacklog(backlog);
    // This sandbox has no credential store: its refusal is not the reply's.
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    AccountRecorder recorder(&cloud);

    backlog->add();
    cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(RankingDocument));
    // Stored in the delivery queue: the link may read on.
    QCOMPARE(backlog->count(), 0);

    events.replaceInStrings(QStringLiteral("%URL%"), url + QStringLiteral("/updateranking.php"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, events, 10000);
    if (reachesTheSite) {
        // A document the site failed is tried again after a second or so:
        // the first request is the one the events tell of.
        const QList<QJsonObject> requests = site.requests();
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.first().value("path").toString(), prefix + QStringLiteral("/updateranking.php"));
    }
}

void TestPublisher::unknownDocumentTypesSendNothing_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("compact");

    QTest::newRow("capital letter") << QByteArray(R"({"dataType": "Ranking"})") << R"({"dataType":"Ranking"})";
    QTest::newRow("no type") << QByteArray(R"({"rows": []})") << R"({"rows":[]})";
    QTest::newRow("array root") << QByteArray(R"([ {"dataType": "ranking"} ])") << R"([{"dataType":"ranking"}])";
}

void TestPublisher::unknownDocumentTypesSendNothing()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, compact);

    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    EventAccount cloud;
    cloud.setUrl(site.url());
    cloud.setUserId(User);
    cloud.setPassword(Password);
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    AccountRecorder recorder(&cloud);
    ConsoleCapture console;

    cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(json));
    QCOMPARE(recorder.events, QStringList());
    QCOMPARE(cloud.linkStatus(), -1);
    QCOMPARE(console.lines(), QStringList({compact, "Unknown document type"}));

    // A known document after it is the only request the site sees.
    cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(R"({"dataType":"matches"})"));
    QTRY_COMPARE_WITH_TIMEOUT(statusChanges(recorder), 1, 10000);
    QCOMPARE(site.requests().size(), 1);
    QCOMPARE(site.requests().first().value("path").toString(), QStringLiteral("/merlox/updatematches.php"));
}

void TestPublisher::documentsNotPostedLeaveTheBacklogAtOnce_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("unknown type") << User << Password << QByteArray(R"({"dataType":"scores"})");
    QTest::newRow("no user id") << QString() << Password << QByteArray(RankingDocument);
    QTest::newRow("no password") << User << QString() << QByteArray(RankingDocument);
}

void TestPublisher::documentsNotPostedLeaveTheBacklogAtOnce()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, json);

    EventAccount cloud;
    cloud.setUrl(QStringLiteral("http://127.0.0.1:9/merlox"));
    cloud.setUserId(user);
    cloud.setPassword(password);
    const auto backlog = std::make_shared<DocumentBacklog>();
    cloud.publisher()->setBacklog(backlog);

    backlog->add();
    cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(json));
    QCOMPARE(backlog->count(), 0);
}

void TestPublisher::handedOverDocumentsAreStoredOnePerTurn()
{
    // No password: the documents are stored and wait.
    EventAccount cloud;
    cloud.setUrl(QStringLiteral("http://127.0.0.1:9/merlox"));
    cloud.setUserId(User);
    Publisher *publisher = cloud.publisher();
    const auto backlog = std::make_shared<DocumentBacklog>();
    publisher->setBacklog(backlog);
    const QByteArray data = QByteArrayLiteral("%7B%22dataType%22%3A%22ranking%22%7D");
    const auto handOver = [&](int page) {
        backlog->add();
        publisher->handOver(page, data);
    };

    // A burst handed over at once goes into the store one document per
    // turn of the publisher's event loop, so that an answer from the site
    // comes between two of them.
    for (int i = 0; i < 3; ++i)
        handOver(int(DeliveryStore::Page::Ranking));
    QCOMPARE(backlog->count(), 3);
    QCOMPARE(publisher->waitingCount(), 0);
    for (int stored = 1; stored <= 2; ++stored) {
        QCoreApplication::sendPostedEvents(publisher, QEvent::MetaCall);
        QCOMPARE(publisher->waitingCount(), stored);
        QCOMPARE(backlog->count(), 3 - stored);
    }

    // As the program stops, the rest goes in at once, in order; a type the
    // site has no page for leaves the backlog without being stored.
    handOver(-1);
    handOver(int(DeliveryStore::Page::Matches));
    publisher->storeHandedOver();
    QCOMPARE(backlog->count(), 0);
    QCOMPARE(publisher->waitingCount(), 4);
    DeliveryStore *store = publisher->delivery()->store();
    QCOMPARE(store->count(DeliveryStore::Page::Ranking), 3);
    QCOMPARE(store->seqs(DeliveryStore::Page::Matches).first(), store->seqs(DeliveryStore::Page::Ranking).last() + 1);

    // The calls still queued find nothing left.
    QCoreApplication::sendPostedEvents(publisher, QEvent::MetaCall);
    QCOMPARE(publisher->waitingCount(), 4);
}

void TestPublisher::documentsWaitForThePasswordBeingStored_data()
{
    QTest::addColumn<QStringList>("typedBefore");
    QTest::addColumn<QStringList>("typedAfter");

    QTest::newRow("typed, then the document") << QStringList {Password} << QStringList();
    QTest::newRow("typed twice around the document: the last one")
        << QStringList {QStringLiteral("first try")} << QStringList {Password};
}

void TestPublisher::documentsWaitForThePasswordBeingStored()
{
    QFETCH(QStringList, typedBefore);
    QFETCH(QStringList, typedAfter);

    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    EventAccount cloud;
    cloud.setUrl(site.url());
    cloud.setUserId(User);
    cloud.setPassword(QStringLiteral("earlier password"));
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    AccountRecorder recorder(&cloud);

    for (const QString &typed : typedBefore)
        cloud.setPassword(typed);
    cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(RankingDocument));
    for (const QString &typed : typedAfter)
        cloud.setPassword(typed);
    QTRY_COMPARE_WITH_TIMEOUT(statusChanges(recorder), 1, 10000);

    // The document goes once the store has answered for every password,
    // with the last one. This Linux sandbox has no credential store: it
    // refuses each, and the last serves for the session all the same. The
    // Windows Credential Manager is always there and takes each.
    QStringList expected;
#ifndef Q_OS_WIN
    for (int i = typedBefore.size() + typedAfter.size(); i > 0; --i)
        expected << NoStoreLine;
#endif
    expected << Sending << "log:OK"
             << "status:1"
             << "log:Réponse du site web MERLOX: OK";
    QCOMPARE(recorder.events, expected);
    const QList<QJsonObject> requests = site.requests();
    QCOMPARE(requests.size(), 1);
    const QByteArray account = "username=bridge&password=" + EncodedPassword + '&';
    QVERIFY(requests.first().value("body").toString().toLatin1().startsWith(account));
}

namespace {

struct Observed
{
    QStringList events;
    QStringList paths;
    int statusChanges = 0;
    int linkStatus = 0;
    int waitingCount = 0;
    bool settled = false;
};

// The operator's actions on an account whose publisher works in the
// account's thread or in a thread of its own, until the site has had
// `requests` requests and the operator has seen `statusChanges` changes of
// the indicator.
Observed observe(bool ownThread, const QStringList &siteOptions, const QString &password, const QStringList &actions,
                 int requests, int statusChangesSeen)
{
    Observed seen;
    QSettings().clear();
    QDir(Publisher::defaultQueueFolder()).removeRecursively();
    SiteStandin site(User, Password, siteOptions);
    if (!site.isRunning())
        return seen;
    EventAccount cloud;
    cloud.setUrl(site.url());
    cloud.setUserId(User);
    cloud.setPassword(password);
    cloud.setEventName(QStringLiteral("Tournoi d'été"));
    QThread thread;
    if (ownThread) {
        cloud.runPublisherIn(&thread);
        thread.start();
    }
    if (!QTest::qWaitFor([&] { return !cloud.credentialStoreBusy(); }, 10000))
        return seen;
    AccountRecorder recorder(&cloud);
    ConsoleCapture console;
    for (const QString &action : actions) {
        if (action == QLatin1String("publish") || action == QLatin1String("hide")) {
            act(cloud, action);
        } else {
            // As the link's documents come: queued into the publisher's
            // thread.
            Publisher *publisher = cloud.publisher();
            const QJsonDocument document = QJsonDocument::fromJson(action.toUtf8());
            QMetaObject::invokeMethod(publisher, [publisher, document] { publisher->postJsonDoc(document); });
        }
    }
    seen.settled = QTest::qWaitFor(
        [&] { return site.requests().size() >= requests && statusChanges(recorder) >= statusChangesSeen; }, 10000);
    seen.events = recorder.events;
    seen.statusChanges = statusChanges(recorder);
    for (const QJsonObject &request : site.requests())
        seen.paths << request.value("path").toString();
    seen.linkStatus = cloud.linkStatus();
    seen.waitingCount = cloud.waitingCount();
    thread.quit();
    thread.wait();
    // Qt's words for an object used from a thread it does not live in: a
    // timer that would never fire, a socket that would never be read.
    for (const QString &line : console.lines())
        if (line.contains(QLatin1String("another thread")) || line.contains(QLatin1String("different thread")))
            seen.events << QStringLiteral("misused: ") + line;
    return seen;
}

} // namespace

void TestPublisher::publisherInItsOwnThreadTellsTheSame_data()
{
    QTest::addColumn<QStringList>("siteOptions");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("statusChanges");
    QTest::addColumn<int>("waitingCount");
    // The pages run side by side: across pages, the order of the answers is
    // the site's.
    QTest::addColumn<bool>("onePage");

    const QStringList documents {
        R"({"dataType":"ranking","sequence":1})", R"({"dataType":"position","sequence":2})",
        R"({"dataType":"ranking","sequence":3})", R"({"dataType":"matches","sequence":4})",
        R"({"dataType":"ranking","sequence":5})",
    };
    const QStringList rankings {
        R"({"dataType":"ranking","sequence":1})",
        R"({"dataType":"ranking","sequence":2})",
        R"({"dataType":"ranking","sequence":3})",
    };
    QTest::newRow("documents of one page") << QStringList() << Password << rankings << 3 << 3 << 0 << true;
    QTest::newRow("documents of every page") << QStringList() << Password << documents << 5 << 5 << 0 << false;
    QTest::newRow("show, then hide") << QStringList() << Password << QStringList {"publish", "hide"} << 2 << 2 << 0
                                     << true;
    QTest::newRow("incomplete account: refused, documents wait")
        << QStringList() << QString() << QStringList(QStringList {"publish"} + documents.mid(0, 2)) << 0 << 2 << 2
        << true;
    QTest::newRow("site refuses the account: the pages wait")
        << QStringList {"--fault=401"} << Password << rankings << 1 << 1 << 3 << true;
}

void TestPublisher::publisherInItsOwnThreadTellsTheSame()
{
    QFETCH(QStringList, siteOptions);
    QFETCH(QString, password);
    QFETCH(QStringList, actions);
    QFETCH(int, requests);
    QFETCH(int, statusChanges);
    QFETCH(int, waitingCount);
    QFETCH(bool, onePage);

    // The operator's window hears the same lines, popups and indicator, in
    // the same order, and the site gets the same requests in the same order.
    const Observed alongside = observe(false, siteOptions, password, actions, requests, statusChanges);
    const Observed apart = observe(true, siteOptions, password, actions, requests, statusChanges);
    // A change of the indicator lost in both modes must not pass for the
    // same behaviour.
    QVERIFY2(alongside.settled, qPrintable(alongside.events.join('\n')));
    QVERIFY2(apart.settled, qPrintable(apart.events.join('\n')));
    QCOMPARE(alongside.statusChanges, statusChanges);
    QCOMPARE(apart.statusChanges, statusChanges);
    QCOMPARE(alongside.paths.size(), requests);
    QVERIFY(!alongside.events.isEmpty());
    if (onePage) {
        QCOMPARE(apart.events, alongside.events);
        QCOMPARE(apart.paths, alongside.paths);
    } else {
        QStringList events[] = {alongside.events, apart.events};
        QStringList paths[] = {alongside.paths, apart.paths};
        for (int i = 0; i < 2; ++i) {
            events[i].sort();
            paths[i].sort();
        }
        QCOMPARE(events[1], events[0]);
        QCOMPARE(paths[1], paths[0]);
    }
    QCOMPARE(apart.linkStatus, alongside.linkStatus);
    QCOMPARE(alongside.waitingCount, waitingCount);
    QCOMPARE(apart.waitingCount, waitingCount);
}

namespace {

// What a publisher tells, recorded in its own thread as it tells it: the
// events in the words of AccountRecorder, and for each line the local time
// just before and just after the program's own receivers heard it.
struct ToldInItsThread
{
    QMutex mutex;
    QStringList events;
    QVector<QTime> before;
    QVector<QTime> after;
    int statusChanges = 0;
    int statusTarget = INT_MAX;
    QSemaphore statusReached;

    QStringList snapshot()
    {
        QMutexLocker lock(&mutex);
        return events;
    }
    void add(const QString &event)
    {
        QMutexLocker lock(&mutex);
        events << event;
        if (event.startsWith(QLatin1String("log:")))
            after << localTimeNow();
        if (event.startsWith(QLatin1String("status:")) && ++statusChanges == statusTarget)
            statusReached.release();
    }
};

// Milliseconds from one local time to a later one, across midnight too.
int msecsOn(const QTime &from, const QTime &to)
{
    const int ms = from.msecsTo(to);
    return ms < -12 * 3600 * 1000 ? ms + 24 * 3600 * 1000 : ms;
}

} // namespace

void TestPublisher::windowHearsTheLinesStampedWhereTold_data()
{
    QTest::addColumn<QStringList>("siteOptions");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<int>("statusChanges");

    QStringList documents;
    for (int i = 1; i <= 9; ++i)
        documents << QStringLiteral(R"({"dataType":"%1","sequence":%2})")
                         .arg(QStringList {"ranking", "position", "matches"}.at(i % 3))
                         .arg(i);
    QTest::newRow("documents of every page") << QStringList() << documents << 9;
    QTest::newRow("show, documents, hide")
        << QStringList() << QStringList(QStringList {"publish"} + documents.mid(0, 3) + QStringList {"hide"}) << 5;
    QTest::newRow("site refuses the account: lines, indicator and popup")
        << QStringList {"--fault=401"} << QStringList(documents.mid(0, 3)) << 1;
}

void TestPublisher::windowHearsTheLinesStampedWhereTold()
{
    QFETCH(QStringList, siteOptions);
    QFETCH(QStringList, actions);
    QFETCH(int, statusChanges);

    SiteStandin site(User, Password, siteOptions);
    QVERIFY(site.isRunning());
    EventAccount cloud;
    cloud.setUrl(site.url());
    cloud.setUserId(User);
    cloud.setPassword(Password);
    cloud.setEventName(QStringLiteral("Tournoi"));

    // Wired as start-up wires it, the link and the encoder idle.
    ViewController viewController;
    ScoringServerLink link;
    DocumentEncoder encoder;
    QTemporaryDir logFolder;
    LogModel logModel;
    RunLogFile runLog(logFolder.path());
    connectWorkers(&link, &encoder, &cloud, &viewController);
    connectLog(&viewController, &logModel, &runLog);

    ToldInItsThread told;
    Publisher *publisher = cloud.publisher();
    // Receivers are called in the order they were connected: this one before
    // the program's, the others after.
    connect(
        publisher, &Publisher::log, publisher,
        [&told] {
            QMutexLocker lock(&told.mutex);
            told.before << localTimeNow();
        },
        Qt::DirectConnection);
    QThread thread;
    cloud.runPublisherIn(&thread);
    connect(
        publisher, &Publisher::log, publisher, [&told](const QString &line) { told.add("log:" + line); },
        Qt::DirectConnection);
    connect(
        publisher, &Publisher::logError, publisher,
        [&told](int icon, const QString &title, const QString &content) {
            told.add(QStringLiteral("popup:%1|%2|%3").arg(QString::number(icon), title, content));
        },
        Qt::DirectConnection);
    connect(
        publisher, &Publisher::linkStatusChanged, publisher,
        [&told](int status) { told.add("status:" + QString::number(status)); }, Qt::DirectConnection);
    thread.start();
    const auto stop = qScopeGuard([&thread] {
        thread.quit();
        thread.wait();
    });
    QTRY_VERIFY(!cloud.credentialStoreBusy());

    // From here on the account tells nothing of its own.
    AccountRecorder recorder(&cloud);
    told.mutex.lock();
    const int toldBefore = int(told.events.size());
    told.statusTarget = told.statusChanges + statusChanges;
    told.mutex.unlock();
    for (const QString &action : actions) {
        if (action == QLatin1String("publish") || action == QLatin1String("hide")) {
            act(cloud, action);
        } else {
            const QJsonDocument document = QJsonDocument::fromJson(action.toUtf8());
            QMetaObject::invokeMethod(publisher, [publisher, document] { publisher->postJsonDoc(document); });
        }
    }
    // The window's thread stays away while the publisher works, so that a
    // stamp taken on arrival would differ from the time the line was told.
    QVERIFY(told.statusReached.tryAcquire(1, 20000));

    // The window hears the same, in the same order, popups among the lines.
    QTRY_COMPARE(recorder.events, told.snapshot().mid(toldBefore));
    QVERIFY(recorder.events.size() >= 2 * statusChanges);

    // The log's last lines are the publisher's, each stamped between the two
    // times taken around its telling in the publisher's thread.
    QMutexLocker lock(&told.mutex);
    const int lines = int(told.after.size());
    QCOMPARE(told.before.size(), lines);
    QVERIFY(logModel.count() >= lines);
    const QStringList toldLines = told.events.filter(QRegularExpression(QStringLiteral("^log:")));
    for (int i = 0; i < lines; ++i) {
        const QString shown = logModel.line(logModel.count() - lines + i);
        QCOMPARE(shown.mid(14), toldLines.at(i).mid(4));
        const QTime stamp = QTime::fromString(shown.left(12), QStringLiteral("hh:mm:ss:zzz"));
        QVERIFY2(stamp.isValid(), qPrintable(shown));
        QVERIFY2(msecsOn(told.before.at(i), stamp) >= 0 && msecsOn(stamp, told.after.at(i)) >= 0,
                 qPrintable(QStringLiteral("%1 told between %2 and %3")
                                .arg(shown, told.before.at(i).toString(QStringLiteral("hh:mm:ss.zzz")),
                                     told.after.at(i).toString(QStringLiteral("hh:mm:ss.zzz")))));
    }
    lock.unlock();

    // The file of the run has the log's lines, stamps and all.
    runLog.flush();
    QFile file(runLog.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), logModel.text(0, logModel.count() - 1) + '\n');

    // The indicator and the waiting count end where the publisher's are.
    int publisherStatus = 0;
    int publisherWaiting = -1;
    QMetaObject::invokeMethod(
        publisher,
        [&] {
            publisherStatus = publisher->linkStatus();
            publisherWaiting = publisher->waitingCount();
        },
        Qt::BlockingQueuedConnection);
    QTRY_COMPARE(cloud.waitingCount(), publisherWaiting);
    QCOMPARE(cloud.linkStatus(), publisherStatus);
}

void TestPublisher::earlierRunsDocumentsGoOutFromThePublishersThread()
{
    SiteStandin site(User, Password);
    QVERIFY(site.isRunning());
    {
        // A run without the password: the documents wait in the queue.
        EventAccount earlier;
        earlier.setUrl(site.url());
        earlier.setUserId(User);
        QTRY_VERIFY(!earlier.credentialStoreBusy());
        for (int i = 1; i <= 3; ++i)
            earlier.publisher()->postJsonDoc(
                QJsonDocument::fromJson(QStringLiteral(R"({"dataType":"ranking","sequence":%1})").arg(i).toUtf8()));
        QCOMPARE(earlier.waitingCount(), 3);
    }

    // The next run, as start-up makes it: the publisher in its own thread,
    // the password typed once the window is there.
    EventAccount cloud;
    QThread thread;
    cloud.runPublisherIn(&thread);
    AccountRecorder recorder(&cloud);
    ConsoleCapture console;
    thread.start();
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    // The store opens in the publisher's thread: its count comes a little
    // after the window could show.
    QTRY_COMPARE(cloud.waitingCount(), 3);
    cloud.setPassword(Password);
    QTRY_COMPARE_WITH_TIMEOUT(site.requests().size(), 3, 10000);
    QTRY_COMPARE(cloud.waitingCount(), 0);
    QCOMPARE(cloud.linkStatus(), 1);
    QVERIFY2(recorder.events.contains(QStringLiteral("log:3 document(s) d'une session précédente en attente d'envoi.")),
             qPrintable(recorder.events.join('\n')));
    for (int i = 0; i < 3; ++i)
        QVERIFY(site.requests()[i].value("body").toString().endsWith(QStringLiteral("%3A%1%7D").arg(i + 1)));
    thread.quit();
    thread.wait();
    for (const QString &line : console.lines())
        QVERIFY2(!line.contains(QLatin1String("another thread")), qPrintable(line));
}

// A site that holds its answer to the show request until the hide request
// has come too (or three seconds went by), and notes what came while it
// held it.
class HoldingSite : public QTcpServer
{
public:
    QStringList arrivals;
    bool showAnswered = false;

    HoldingSite() { listen(QHostAddress::LocalHost); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const int headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = buffer->left(headEnd);
            const QByteArray path = head.split(' ').value(1);
            const int lengthAt = head.toLower().indexOf("content-length:");
            const int length = lengthAt < 0 ? 0 : head.mid(lengthAt + 15).split('\r').first().trimmed().toInt();
            if (buffer->size() < headEnd + 4 + length)
                return;
            buffer->remove(0, headEnd + 4 + length);
            arrivals << QString::fromLatin1(path) + (showAnswered ? QString() : QStringLiteral(" (show unanswered)"));
            auto answer = [this, socket, path] {
                if (path.endsWith("/show.php"))
                    showAnswered = true;
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
            };
            if (path.endsWith("/show.php")) {
                held = answer;
                QTimer::singleShot(3000, socket, [this] { releaseShow(); });
            } else {
                answer();
                releaseShow();
            }
        });
    }

private:
    void releaseShow()
    {
        if (held)
            std::exchange(held, nullptr)();
    }

    std::function<void()> held;
};

void TestPublisher::hideWaitsForTheShowBeforeIt()
{
    // Publier then Cacher at once: the site must end with the event hidden,
    // so the hide request goes only once the show request is answered,
    // whichever connection the transfer would have used.
    HoldingSite site;
    QVERIFY(site.isListening());
    EventAccount cloud;
    cloud.setUrl(QStringLiteral("http://127.0.0.1:%1/merlox").arg(site.serverPort()));
    cloud.setUserId(User);
    cloud.setPassword(Password);
    cloud.setEventName(QStringLiteral("Tournoi"));
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    cloud.publish();
    cloud.hide();
    QTRY_COMPARE_WITH_TIMEOUT(site.arrivals.size(), 2, 10000);
    QCOMPARE(site.arrivals,
             (QStringList {QStringLiteral("/merlox/show.php (show unanswered)"), QStringLiteral("/merlox/hide.php")}));
}

QTEST_GUILESS_MAIN(TestPublisher)
#include "tst_publisher.moc"
