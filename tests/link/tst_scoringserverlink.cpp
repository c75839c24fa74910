#include "application.h"
#include "documentbacklog.h"
#include "scoringserverlink.h"
#include "serverdiscovery.h"
#include "statuscodes.h"
#include "viewcontroller.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// Everything the link tells, in the order it tells it: its debug and critical
// lines and its signals, each as one text.
class Recorder : public QObject
{
public:
    explicit Recorder(ScoringServerLink *link)
    {
        current = this;
        previous = qInstallMessageHandler(&Recorder::handler);
        connect(link, &ScoringServerLink::connected, this, [this] {
            events << "connected()";
            ++attempts;
        });
        connect(link, &ScoringServerLink::disconnected, this, [this] { events << "disconnected()"; });
        connect(link, &ScoringServerLink::log, this, [this](const QString &line) {
            events << "log:" + line;
            attempts += line == QStringLiteral("Impossible de se connecter à MERLOX");
        });
        connect(link, &ScoringServerLink::logError, this,
                [this](int icon, const QString &title, const QString &content) {
                    events << QStringLiteral("popup:%1|%2|%3").arg(QString::number(icon), title, content);
                });
        connect(link, &ScoringServerLink::jsonDocUpdate, this,
                [this](const QJsonDocument &doc) { docs << QString::fromUtf8(doc.toJson(QJsonDocument::Compact)); });
    }
    ~Recorder() override
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }

    // The recorded events without the per-read debug lines.
    QStringList withoutReads() const
    {
        QStringList out;
        for (const QString &e : events)
            if (e != QLatin1String("debug:Reading from socket"))
                out << e;
        return out;
    }
    int parseFailures() const
    {
        int n = 0;
        for (const QString &e : events)
            n += e.startsWith(QLatin1String("debug:Parsing error: "))
                || e.startsWith(QLatin1String("debug:Error while parsing json doc: "));
        return n;
    }

    // Until the link's n-th connection attempt has ended, either way.
    bool attemptEnded(int n = 1) const
    {
        return QTest::qWaitFor([&] { return attempts >= n; }, 10000);
    }

    QStringList events;
    QStringList docs;
    int attempts = 0;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (current && (type == QtDebugMsg || type == QtCriticalMsg))
            current->events << (type == QtDebugMsg ? "debug:" : "critical:") + text;
        else
            previous(type, context, text);
    }
    static inline Recorder *current = nullptr;
    static inline QtMessageHandler previous = nullptr;
};

// A scoring server on loopback, on a port the system chooses.
class Server : public QTcpServer
{
public:
    Server()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                clients << s;
        });
    }
    QTcpSocket *waitClient(int n = 1)
    {
        if (clients.size() < n && !QTest::qWaitFor([&] { return clients.size() >= n; }))
            return nullptr;
        return clients.at(n - 1);
    }
    QList<QTcpSocket *> clients;
};

class TestScoringServerLink : public QObject
{
    Q_OBJECT

private slots:
    void servesAnotherThreadThroughQueuedSignals();
    void frames_data();
    void frames();
    void oversizedFrameKeepsTheConnection();
    void droppedFramesReachTheOperator();
    void reconnectAfterHalfFrame();
    void hostOrPortNotSet_data();
    void hostOrPortNotSet();
    void failedAttempt_data();
    void failedAttempt();
    void noAnswer();
    void threadEndsDuringAnAttempt();
    void requestsDuringAnAttemptComeAfterIt_data();
    void requestsDuringAnAttemptComeAfterIt();
    void serverCloses_data();
    void serverCloses();
    void disconnectOnRequest();
    void disconnectWhileNotConnected();
    void addressChangeWhileConnected();
    void addressChangeWhileNotConnected();
    void connectWhileConnected();
    void fullBacklogLeavesTheStreamInTheSocket();
    void heldDocumentsAreHandedOnWhenTheServerCloses();

private:
    static QStringList connectSequence(const QString &host, int port);
};

QStringList TestScoringServerLink::connectSequence(const QString &host, int port)
{
    const QString connecting = QStringLiteral("Connecting to %1:%2").arg(host).arg(port);
    return {"debug:ConnectToServer()", "debug:" + connecting, "log:" + connecting, "connected()", "log:Connected"};
}

void TestScoringServerLink::servesAnotherThreadThroughQueuedSignals()
{
    // As start-up wires it: the link in a thread of its own, driven by the
    // view controller's and the discovery's signals, its reports queued back
    // to the main thread. Each argument has to cross the threads intact.
    Server server;
    QThread thread;
    ScoringServerLink link;
    link.moveToThread(&thread);
    ViewController viewController;
    ServerDiscovery discovery;
    connectDiscovery(&discovery, &viewController, &link);
    QObject receiver;
    QStringList told;
    QStringList docs;
    connect(&link, &ScoringServerLink::connected, &receiver, [&] { told << "connected()"; });
    connect(&link, &ScoringServerLink::disconnected, &receiver, [&] { told << "disconnected()"; });
    connect(&link, &ScoringServerLink::log, &receiver, [&](const QString &line) { told << "log:" + line; });
    connect(&link, &ScoringServerLink::logError, &receiver,
            [&](int icon, const QString &title, const QString &content) {
                told << QStringLiteral("popup:%1|%2|%3").arg(QString::number(icon), title, content);
            });
    connect(&link, &ScoringServerLink::jsonDocUpdate, &receiver,
            [&](const QJsonDocument &doc) { docs << QString::fromUtf8(doc.toJson(QJsonDocument::Compact)); });
    connect(&viewController, &ViewController::connectToServer, &link, &ScoringServerLink::connectToServer);
    connect(&viewController, &ViewController::disconnectFromServer, &link, &ScoringServerLink::disconnectFromServer);
    thread.start();
    const auto stop = qScopeGuard([&] {
        thread.quit();
        thread.wait();
    });

    emit discovery.serverAddressChanged(QStringLiteral("127.0.0.1"), server.serverPort());
    emit viewController.connectToServer();
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    client->write("{\"dataType\":\"ranking\",\"n\":1}\x04");
    QTRY_COMPARE(docs, QStringList {"{\"dataType\":\"ranking\",\"n\":1}"});

    emit viewController.disconnectFromServer();
    const QString connecting = QStringLiteral("Connecting to 127.0.0.1:%1").arg(server.serverPort());
    QTRY_COMPARE(told,
                 QStringList({"log:" + connecting, "connected()", "log:Connected", "disconnected()",
                              "log:Déconnecté de MERLOX"}));

    // A failure reaches the main thread with the error icon.
    server.close();
    told.clear();
    emit viewController.connectToServer();
    QTRY_VERIFY(told.contains("log:Impossible de se connecter à MERLOX"));
    QCOMPARE(told.filter("popup:").value(0),
             QStringLiteral("popup:%1|Déconnecté du serveur MERLOX|Erreur: Connection refused")
                 .arg(int(StatusCodes::PopupIcon::Error)));
}

using Writes = QList<QByteArray>;

void TestScoringServerLink::frames_data()
{
    QTest::addColumn<Writes>("writes");
    QTest::addColumn<QStringList>("docs");
    QTest::addColumn<int>("parseFailures");

    QTest::newRow("split over writes") << Writes {"{\"dataType\":", "\"ranking\",\"n\":", "1}\x04"}
                                       << QStringList {"{\"dataType\":\"ranking\",\"n\":1}"} << 0;
    QTest::newRow("several in one write") << Writes {"{\"n\":1}\x04{\"n\":2}\x04{\"n\":3}\x04"}
                                          << QStringList {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"} << 0;
    QTest::newRow("bytes after the last terminator begin the next frame")
        << Writes {"{\"n\":1}\x04{\"n\"", ":2}\x04"} << QStringList {"{\"n\":1}", "{\"n\":2}"} << 0;
    QTest::newRow("line feeds removed, inside strings too")
        << Writes {"{\n  \"nom\": \"Hé\nlène\",\n  \"n\": 1\n}\n\x04"} << QStringList {"{\"n\":1,\"nom\":\"Hélène\"}"}
        << 0;
    QTest::newRow("carriage-return line ends")
        << Writes {"{\r\n  \"n\": [1,\r\n 2]\r\n}\r\n\x04"} << QStringList {"{\"n\":[1,2]}"} << 0;
    QTest::newRow("empty frames fail") << Writes {"\x04\n\n\x04{}\x04"} << QStringList {"{}"} << 2;
    QTest::newRow("two documents in one frame fail") << Writes {"{\"n\":1}{\"n\":2}\x04"} << QStringList {} << 1;
    QTest::newRow("bare values fail") << Writes {"42\x04\"x\"\x04null\x04"} << QStringList {} << 3;
    QTest::newRow("array emitted like an object") << Writes {"[{\"n\":1},2]\x04"} << QStringList {"[{\"n\":1},2]"} << 0;
    QTest::newRow("terminator inside a string splits the frame")
        << Writes {"{\"a\":\"x\x04y\"}\x04{\"n\":2}\x04"} << QStringList {"{\"n\":2}"} << 2;
    QTest::newRow("braces inside strings play no part")
        << Writes {"{\"a\":\"}]{[\"}\x04"} << QStringList {"{\"a\":\"}]{[\"}"} << 0;
}

void TestScoringServerLink::frames()
{
    QFETCH(Writes, writes);
    QFETCH(QStringList, docs);
    QFETCH(int, parseFailures);

    Server server;
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    for (const QByteArray &w : writes) {
        client->write(w);
        client->flush();
        QTest::qWait(0);
        QTRY_VERIFY(!client->bytesToWrite());
    }
    // A closing document tells that every write has been cut.
    client->write("{\"end\":true}\x04");
    QTRY_VERIFY(rec.docs.contains("{\"end\":true}"));
    rec.docs.removeLast();
    QCOMPARE(rec.docs, docs);
    QCOMPARE(rec.parseFailures(), parseFailures);
    // Besides connecting and connected, the first failure is told at once;
    // the rest of the same second waits for the next line.
    const QStringList lines = rec.events.filter("log:").mid(2);
    if (parseFailures == 0)
        QCOMPARE(lines, QStringList {});
    else
        QCOMPARE(lines.value(0), QStringLiteral("log:Document MERLOX ignoré: 1 illisible"));
}

void TestScoringServerLink::droppedFramesReachTheOperator()
{
    Server server;
    ScoringServerLink link;
    link.setMaxFrameSize(1000);
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    // Not JSON; invalid UTF-8 inside a string; longer than the bound; a good
    // document between them.
    client->write("garbage\x04{\"s\":\"\xff\xfe\"}\x04{\"n\":1}\x04[\"" + QByteArray(3000, 'x') + "\"]\x04");
    QTRY_COMPARE(rec.docs, QStringList {"{\"n\":1}"});
    QTRY_COMPARE_WITH_TIMEOUT(rec.events.filter("log:Document").size(), 2, 5000);
    QCOMPARE(rec.events.filter("log:Document"),
             (QStringList {"log:Document MERLOX ignoré: 1 illisible",
                           "log:Documents MERLOX ignorés: 1 illisible, 1 trop long"}));
    QVERIFY(!rec.events.contains("disconnected()"));
}

void TestScoringServerLink::oversizedFrameKeepsTheConnection()
{
    Server server;
    ScoringServerLink link;
    link.setMaxFrameSize(1000);
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    client->write("[\"" + QByteArray(3000, 'x') + "\"]");
    client->write("\x04{\"n\":1}\x04");
    QTRY_COMPARE(rec.docs, QStringList {"{\"n\":1}"});
    QCOMPARE(rec.events.filter("debug:Frame dropped").size(), 1);
    QCOMPARE(rec.parseFailures(), 0);
    QVERIFY(!rec.events.contains("disconnected()"));
}

void TestScoringServerLink::reconnectAfterHalfFrame()
{
    Server server;
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *first = server.waitClient(1);
    QVERIFY(first);
    first->write("{\"n\":1}\x04{\"half\":");
    QTRY_COMPARE(rec.docs.size(), 1);
    first->disconnectFromHost();
    QTRY_VERIFY(rec.events.contains("disconnected()"));

    link.connectToServer();
    QVERIFY(rec.attemptEnded(2));
    QTcpSocket *second = server.waitClient(2);
    QVERIFY(second);
    second->write("{\"n\":2}\x04");
    QTRY_COMPARE(rec.docs, (QStringList {"{\"n\":1}", "{\"n\":2}"}));
    QCOMPARE(rec.parseFailures(), 0);
}

void TestScoringServerLink::hostOrPortNotSet_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("nothing announced") << QString() << 0;
    QTest::newRow("no host") << QString() << 5000;
    QTest::newRow("no port") << QStringLiteral("127.0.0.1") << 0;
}

void TestScoringServerLink::hostOrPortNotSet()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged(host, port);
    link.connectToServer();
    QCOMPARE(rec.events, (QStringList {"debug:ConnectToServer()", "debug:Host name or port not set"}));
}

void TestScoringServerLink::failedAttempt_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("description");

    QTest::newRow("refused") << "127.0.0.1"
                             << "Connection refused";
    // A name that cannot be a host fails before any look-up leaves the machine.
    QTest::newRow("host not found") << "no such host"
                                    << "Host not found";
}

static const QStringList failureTail = {
    "critical:Cannot connect to MERLOX !",
    "disconnected()",
    "popup:-1|Impossible de se connecter|Le serveur MERLOX n'a pas répondu à la demande de connexion.",
    "log:Impossible de se connecter à MERLOX",
};

static QStringList socketError(const QString &description)
{
    return {"debug:Handling socket error", "debug:" + description,
            "log:Déconnecté du serveur MERLOX. Erreur: " + description,
            "popup:-1|Déconnecté du serveur MERLOX|Erreur: " + description, "disconnected()"};
}

void TestScoringServerLink::failedAttempt()
{
    QFETCH(QString, host);
    QFETCH(QString, description);

    quint16 port;
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged(host, port);
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    const QString connecting = QStringLiteral("Connecting to %1:%2").arg(host).arg(port);
    QCOMPARE(rec.events,
             QStringList({"debug:ConnectToServer()", "debug:" + connecting, "log:" + connecting})
                 + socketError(description) + failureTail);
    QTest::qWait(0);
    QCOMPARE(rec.events.size(), 3 + 5 + 4); // nothing comes afterwards
}

void TestScoringServerLink::noAnswer()
{
    // Inside the test's own network namespace every address but the local
    // ones is routed to loopback and dropped there: a connection attempt
    // never gets an answer.
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");
    ScoringServerLink link;
    QCOMPARE(link.connectWait(), 8000);
    link.setConnectWait(300);
    Recorder rec(&link);
    link.onServerAddressChanged("192.0.2.1", 5000);
    QElapsedTimer timer;
    timer.start();
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QVERIFY(timer.elapsed() >= 300);
    QCOMPARE(rec.events,
             QStringList(
                 {"debug:ConnectToServer()", "debug:Connecting to 192.0.2.1:5000", "log:Connecting to 192.0.2.1:5000"})
                 + socketError("Socket operation timed out") + failureTail);
}

void TestScoringServerLink::threadEndsDuringAnAttempt()
{
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");
    // As the program holds it: in a thread of its own, with the full wait.
    QThread thread;
    auto *link = new ScoringServerLink;
    QCOMPARE(link->connectWait(), 8000);
    link->moveToThread(&thread);
    QStringList told;
    QObject receiver;
    connect(link, &ScoringServerLink::log, &receiver, [&](const QString &line) { told << "log:" + line; });
    connect(link, &ScoringServerLink::logError, &receiver,
            [&](int, const QString &title) { told << "popup:" + title; });
    connect(link, &ScoringServerLink::connected, &receiver, [&] { told << "connected()"; });
    connect(link, &ScoringServerLink::disconnected, &receiver, [&] { told << "disconnected()"; });
    thread.start();
    QMetaObject::invokeMethod(link, [link] {
        link->onServerAddressChanged("192.0.2.1", 5000);
        link->connectToServer();
        // Waits for the attempt, which the thread's end voids.
        link->disconnectFromServer();
    });
    QTRY_COMPARE(told, QStringList {"log:Connecting to 192.0.2.1:5000"});

    thread.quit();
    QVERIFY(thread.wait(1000));
    QStringList warnings;
    {
        static QStringList *seen;
        seen = &warnings;
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
                  if (type != QtDebugMsg)
                      *seen << text;
              });
        delete link;
        qInstallMessageHandler(previous);
    }
    QCOMPARE(warnings, QStringList());
    QCoreApplication::processEvents();
    QCOMPARE(told, QStringList {"log:Connecting to 192.0.2.1:5000"});
}

using Requests = QStringList;

void TestScoringServerLink::requestsDuringAnAttemptComeAfterIt_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<Requests>("requests");
    QTest::addColumn<QStringList>("after");

    const QStringList disconnecting = {"debug:Disconnecting from server", "disconnected()", "log:Déconnecté de MERLOX"};
    QTest::newRow("disconnect") << false << Requests {"disconnect"} << disconnecting;
    QTest::newRow("address change") << false << Requests {"address"}
                                    << QStringList {"debug:MERLOX host changed while already connected",
                                                    "log:MERLOX a changé d'adresse ou de port. Relancez la connection."}
            + disconnecting;
    QTest::newRow("connect again") << false << Requests {"connect"} << QStringList {"debug:ConnectToServer()"};
    QTest::newRow("disconnect then connect")
        << false << Requests {"disconnect", "connect"} << disconnecting + QStringList {"attempt"};
    QTest::newRow("after a refusal: the new address, then a new attempt")
        << true << Requests {"address", "connect"} << QStringList {"attempt"};
}

void TestScoringServerLink::requestsDuringAnAttemptComeAfterIt()
{
    QFETCH(bool, refused);
    QFETCH(Requests, requests);
    QFETCH(QStringList, after);

    quint16 closedPort;
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        closedPort = closed.serverPort();
    }
    Server server;
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", refused ? closedPort : server.serverPort());
    link.connectToServer();
    // Nothing has run the event loop: the attempt is still going on.
    for (const QString &request : requests) {
        if (request == QLatin1String("disconnect"))
            link.disconnectFromServer();
        else if (request == QLatin1String("connect"))
            link.connectToServer();
        else
            link.onServerAddressChanged("127.0.0.1", server.serverPort());
    }
    const int attempts = after.count("attempt") + 1;
    // The requests ran as the attempt ended, within the same call.
    QVERIFY(rec.attemptEnded(attempts));

    QStringList expected;
    if (refused) {
        const QString connecting = QStringLiteral("Connecting to 127.0.0.1:%1").arg(closedPort);
        expected = QStringList({"debug:ConnectToServer()", "debug:" + connecting, "log:" + connecting})
            + socketError("Connection refused") + failureTail;
    } else {
        expected = connectSequence("127.0.0.1", server.serverPort());
    }
    for (const QString &step : after) {
        if (step == QLatin1String("attempt"))
            expected += connectSequence("127.0.0.1", server.serverPort());
        else
            expected << step;
    }
    QCOMPARE(rec.withoutReads(), expected);
}

void TestScoringServerLink::serverCloses_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly close") << false;
    QTest::newRow("reset") << true;
}

void TestScoringServerLink::serverCloses()
{
    QFETCH(bool, reset);
    Server server;
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    if (reset)
        client->abort();
    else
        client->disconnectFromHost();
    QTRY_VERIFY(rec.events.contains("disconnected()"));
    QTest::qWait(50); // room for a second run, which must not come
    QCOMPARE(rec.withoutReads(),
             connectSequence("127.0.0.1", server.serverPort()) + socketError("The remote host closed the connection"));

    // The link is not connected any more: a new request connects again.
    link.connectToServer();
    QVERIFY(rec.attemptEnded(2));
    QVERIFY(server.waitClient(2));
    QVERIFY(rec.events.endsWith("log:Connected"));
}

void TestScoringServerLink::disconnectOnRequest()
{
    Server server;
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    QSignalSpy peerGone(client, &QTcpSocket::disconnected);
    link.disconnectFromServer();
    QVERIFY(peerGone.wait());
    QTest::qWait(50);
    QCOMPARE(rec.withoutReads(),
             connectSequence("127.0.0.1", server.serverPort())
                 + QStringList({"debug:Disconnecting from server", "disconnected()", "log:Déconnecté de MERLOX"}));
}

void TestScoringServerLink::disconnectWhileNotConnected()
{
    ScoringServerLink link;
    Recorder rec(&link);
    link.disconnectFromServer();
    QVERIFY(rec.events.isEmpty());
}

void TestScoringServerLink::addressChangeWhileConnected()
{
    Server server;
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QVERIFY(server.waitClient());
    link.onServerAddressChanged("127.0.0.1", server.serverPort()); // the same pair still ends the connection
    QTest::qWait(50);
    QCOMPARE(rec.withoutReads(),
             connectSequence("127.0.0.1", server.serverPort())
                 + QStringList({"debug:MERLOX host changed while already connected",
                                "log:MERLOX a changé d'adresse ou de port. Relancez la connection.",
                                "debug:Disconnecting from server", "disconnected()", "log:Déconnecté de MERLOX"}));
    QCOMPARE(server.clients.size(), 1); // not reopened
}

void TestScoringServerLink::addressChangeWhileNotConnected()
{
    Server server;
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", 1);
    link.onServerAddressChanged(QString(), server.serverPort()); // only the port changes
    link.onServerAddressChanged("127.0.0.1", 0); // nothing changes
    QVERIFY(rec.events.isEmpty());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QCOMPARE(rec.events, connectSequence("127.0.0.1", server.serverPort()));
}

void TestScoringServerLink::connectWhileConnected()
{
    Server server;
    ScoringServerLink link;
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QVERIFY(server.waitClient());
    rec.events.clear();
    link.connectToServer();
    QTest::qWait(50);
    QCOMPARE(rec.events, QStringList {"debug:ConnectToServer()"});
    QCOMPARE(server.clients.size(), 1);
}

namespace {

// Documents of about 20 KB: a few of them fill a block of the link's reads.
QByteArray largeDocument(int n)
{
    return "{\"n\":" + QByteArray::number(n) + ",\"pad\":\"" + QByteArray(20000, 'x') + "\"}";
}

QStringList numbers(const QStringList &docs)
{
    QStringList out;
    for (const QString &doc : docs)
        out << QString::number(QJsonDocument::fromJson(doc.toUtf8()).object().value("n").toInt());
    return out;
}

QStringList oneTo(int last)
{
    QStringList out;
    for (int n = 1; n <= last; ++n)
        out << QString::number(n);
    return out;
}

} // namespace

void TestScoringServerLink::fullBacklogLeavesTheStreamInTheSocket()
{
    const int total = 60; // 1.2 MB: more than the socket takes for the link
    Server server;
    ScoringServerLink link;
    const auto backlog = std::make_shared<DocumentBacklog>(4);
    link.setBacklog(backlog);
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    for (int n = 1; n <= total; ++n)
        client->write(largeDocument(n) + '\x04');

    QTRY_VERIFY(backlog->count() >= 4);
    QTest::qWait(100); // room for more documents, which must not come
    // One block of reads past the limit at most.
    QVERIFY2(rec.docs.size() <= 4 + 4, qPrintable(QString::number(rec.docs.size())));
    QCOMPARE(backlog->count(), rec.docs.size());

    // The publisher catches up, one document at a time: the rest follows, in order.
    connect(&link, &ScoringServerLink::jsonDocUpdate, this, [&] { QTimer::singleShot(0, [&] { backlog->remove(); }); });
    for (int i = rec.docs.size(); i > 0; --i)
        backlog->remove();
    QTRY_COMPARE(rec.docs.size(), total);
    QCOMPARE(numbers(rec.docs), oneTo(total));
    QVERIFY(!rec.events.contains("disconnected()"));
    QTRY_COMPARE(backlog->count(), 0);
}

void TestScoringServerLink::heldDocumentsAreHandedOnWhenTheServerCloses()
{
    // Less than the socket holds for the link: all of it and the end of the
    // stream are read while the link holds.
    const int total = 8;
    Server server;
    ScoringServerLink link;
    const auto backlog = std::make_shared<DocumentBacklog>(2);
    link.setBacklog(backlog);
    Recorder rec(&link);
    connect(&link, &ScoringServerLink::jsonDocUpdate, this, [&] { rec.events << "document"; });
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    for (int n = 1; n <= total; ++n)
        client->write(largeDocument(n) + '\x04');
    client->disconnectFromHost();

    // Nothing is taken off the backlog, yet nothing the server sent is lost,
    // and the end comes after the last document.
    QTRY_VERIFY(rec.events.contains("disconnected()"));
    QCOMPARE(numbers(rec.docs), oneTo(total));
    QCOMPARE(rec.events.lastIndexOf("document"),
             rec.events.indexOf("log:Déconnecté du serveur MERLOX. Erreur: The remote host closed the connection") - 1);
}

QTEST_GUILESS_MAIN(TestScoringServerLink)
#include "tst_scoringserverlink.moc"
