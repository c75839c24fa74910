#include "common/compactjson.h"
#include "common/documentbacklog.h"
#include "common/statuscodes.h"
#include "discovery/serverdiscovery.h"
#include "link/scoringserverlink.h"
#include "shell/application.h"
#include "shell/viewcontroller.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#endif

// Everything the link tells, in the order it tells it: its debug and critical
// lines and its signals, each as one text.
class Recorder : public QObject
{
public:
    // How documents are taken: as the library's tree, or as compact text,
    // as the program takes them.
    enum class Take { Tree, Text };

    explicit Recorder(ScoringServerLink *link, Take take = Take::Tree)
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
        if (take == Take::Tree) {
            connect(link, &ScoringServerLink::jsonDocUpdate, this, [this](const QJsonDocument &doc) {
                addDoc(doc.toJson(QJsonDocument::Compact), documentDataType(doc));
            });
        } else {
            connect(link, &ScoringServerLink::documentReceived, this,
                    [this](const QByteArray &text, const QString &dataType) { addDoc(text, dataType); });
        }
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

    // Until everything the link had to do when this was called is done: a
    // call queued behind it has run. What it tells after that point is
    // told in reply to something new.
    bool settled(ScoringServerLink *link)
    {
        bool reached = false;
        QMetaObject::invokeMethod(
            link, [&reached] { reached = true; }, Qt::QueuedConnection);
        return QTest::qWaitFor([&] { return reached; }, 10000);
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
    void addDoc(const QByteArray &text, const QString &dataType)
    {
        docs << QString::fromUtf8(text);
        // The type is the one the library reads in the text, but for a
        // leading U+FEFF that the library keeps in the document and drops
        // on reading its text again: such a type is told as a line of its
        // own, in both takes.
        if (dataType != documentDataType(QJsonDocument::fromJson(text)))
            docs << QStringLiteral("type: ") + dataType;
    }

    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (current && (type == QtDebugMsg || type == QtCriticalMsg)) {
            // The wait before the next attempt has a random part.
            const QString line = text.startsWith(QLatin1String("Next connection attempt in "))
                ? QStringLiteral("Next connection attempt")
                : text;
            current->events << (type == QtDebugMsg ? "debug:" : "critical:") + line;
        } else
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

using Writes = QList<QByteArray>;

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
    void requestsDuringAnAttempt_data();
    void requestsDuringAnAttempt();
    void serverCloses_data();
    void serverCloses();
    void outageIsToldOnce_data();
    void outageIsToldOnce();
    void announcementEndsTheWait_data();
    void announcementEndsTheWait();
    void switchOffWhileDownStopsTheAttempts();
    void disconnectOnRequest();
    void disconnectWhileNotConnected();
    void addressChangeWhileConnected();
    void addressChangeWhileNotConnected();
    void connectWhileConnected();
    void fullBacklogLeavesTheStreamInTheSocket();
    void heldDocumentsAreHandedOnAtTheEnd_data();
    void heldDocumentsAreHandedOnAtTheEnd();

private:
    static QStringList connectSequence(const QString &host, int port);
    static void checkFrames(const Writes &writes, const QStringList &docs, int parseFailures, Recorder::Take take);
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
    QTest::newRow("members sorted, numbers rewritten, last of a repeated key")
        << Writes {"{\"n\": 1.0, \"b\": [1e2, -0], \"a\": 1, \"a\": 2}\x04"}
        << QStringList {"{\"a\":2,\"b\":[100,0],\"n\":1}"} << 0;
    QTest::newRow("escapes as the library writes them")
        << Writes {"{\"dataType\":\"ranking\",\"s\":\"\\u00e9\\/\\ud83c\\udfaf\\u0001\\udc00\"}\x04"}
        << QStringList {"{\"dataType\":\"ranking\",\"s\":\"é/🎯\\u0001\\udc00\"}"} << 0;
    QTest::newRow("invalid UTF-8 fails, the library's leniencies kept")
        << Writes {"{\"s\":\"\xed\xa0\x80\"}\x04{\"s\":\"\xc3\"}\x04{\"s\":\"\\x\"}\x04{\"s\":\"a\tb\"}\x04"}
        << QStringList {"{\"s\":\"x\"}", "{\"s\":\"a\\tb\"}"} << 2;
    QTest::newRow("a raw U+FEFF at the start of a string, as the library reads it")
        << Writes {"[\"\xef\xbb\xbf\"]\x04[\"\xef\xbb\xbf\xef\xbb\xbf\"]\x04{\"dataType\":\"\xef\xbb\xbfx\"}\x04"}
        << QStringList {"[\"\"]", "[\"\xef\xbb\xbf\"]", "{\"dataType\":\"x\"}"} << 0;
    QTest::newRow("an escaped U+FEFF at the start of the type, as the library reads it")
        << Writes {"{\"dataType\":\"\\ufeff\"}\x04{\"dataType\":\"\\ufeffx\"}\x04"}
        << QStringList {"{\"dataType\":\"\xef\xbb\xbf\"}", "type: \xef\xbb\xbf", "{\"dataType\":\"\xef\xbb\xbfx\"}",
                        "type: \xef\xbb\xbfx"}
        << 0;
}

void TestScoringServerLink::frames()
{
    QFETCH(Writes, writes);
    QFETCH(QStringList, docs);
    QFETCH(int, parseFailures);

    for (const auto take : {Recorder::Take::Tree, Recorder::Take::Text}) {
        checkFrames(writes, docs, parseFailures, take);
        if (QTest::currentTestFailed())
            return;
    }
}

void TestScoringServerLink::checkFrames(const Writes &writes, const QStringList &docs, int parseFailures,
                                        Recorder::Take take)
{
    Server server;
    ScoringServerLink link;
    Recorder rec(&link, take);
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
    // The server ends the connection in the middle of a frame and takes the
    // next one: the link comes back by itself, and the half frame does not
    // spoil the first document of the new connection.
    Server server;
    ScoringServerLink link;
    link.setRetryBase(20);
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *first = server.waitClient(1);
    QVERIFY(first);
    first->write("{\"n\":1}\x04{\"half\":");
    QTRY_COMPARE(rec.docs.size(), 1);
    first->disconnectFromHost();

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

// The first failure of an outage, while the switch is on.
static const QStringList retrying
    = {"log:Reconnexion automatique à MERLOX dès qu'il répondra.", "debug:Next connection attempt"};

// The link is back after an outage.
static QStringList backAfterOutage(const QString &host, const QString &port)
{
    return {QStringLiteral("debug:Connecting to %1:%2").arg(host, port), "connected()", "log:Connected",
            "log:Liaison avec MERLOX rétablie après moins d'une seconde de coupure."};
}

static QStringList backAfterOutage(const QString &host, int port)
{
    return backAfterOutage(host, QString::number(port));
}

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
    link.setRetryBase(3600 * 1000);
    Recorder rec(&link);
    link.onServerAddressChanged(host, port);
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QVERIFY(rec.settled(&link));
    const QString connecting = QStringLiteral("Connecting to %1:%2").arg(host).arg(port);
    QCOMPARE(rec.events,
             QStringList({"debug:ConnectToServer()", "debug:" + connecting, "log:" + connecting})
                 + socketError(description) + failureTail + retrying);
}

void TestScoringServerLink::noAnswer()
{
    // Inside the test's own network namespace every address but the local
    // ones is routed to loopback and dropped there: a connection attempt
    // never gets an answer.
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");
    ScoringServerLink link;
    link.setConnectWait(300);
    link.setRetryBase(3600 * 1000);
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
                 + socketError("Socket operation timed out") + failureTail + retrying);
}

void TestScoringServerLink::threadEndsDuringAnAttempt()
{
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");
    // As the program holds it: in a thread of its own, with the full wait.
    QThread thread;
    auto *link = new ScoringServerLink;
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

void TestScoringServerLink::requestsDuringAnAttempt_data()
{
    // In the expected events, %live stands for the port of a server that
    // takes the connection, %closed for one that refuses it.
    QTest::addColumn<bool>("refused");
    QTest::addColumn<Requests>("requests");
    QTest::addColumn<QStringList>("expected");
    // When the refusal is told within the connection call itself, before
    // the requests: Qt's Windows sockets read it at once where the system
    // already knows it, as Wine's loopback does.
    QTest::addColumn<QStringList>("expectedIfRefusedAtOnce");

    const QStringList toLive
        = {"debug:ConnectToServer()", "debug:Connecting to 127.0.0.1:%live", "log:Connecting to 127.0.0.1:%live"};
    const QStringList toClosed
        = {"debug:ConnectToServer()", "debug:Connecting to 127.0.0.1:%closed", "log:Connecting to 127.0.0.1:%closed"};
    const QStringList up = {"connected()", "log:Connected"};
    const QStringList abandoned = {"debug:Connection attempt abandoned"};

    QTest::newRow("disconnect abandons the attempt at once")
        << false << Requests {"disconnect"} << toLive + abandoned << QStringList();
    QTest::newRow("disconnect then connect: a new attempt") << false << Requests {"disconnect", "connect"}
                                                            << toLive + abandoned
            + QStringList {"debug:ConnectToServer()", "debug:Connecting to 127.0.0.1:%live",
                           "log:Connecting to 127.0.0.1:%live"}
            + up << QStringList();
    QTest::newRow("connect again: the attempt goes on")
        << false << Requests {"connect"} << toLive + QStringList {"debug:ConnectToServer()"} + up << QStringList();
    QTest::newRow("address change waits for the connection, then moves it") << false << Requests {"address"}
                                                                            << toLive + up
            + QStringList {"debug:MERLOX host changed while already connected",
                           "log:MERLOX a changé d'adresse ou de port. Relancez la connection.",
                           "log:Connexion relancée automatiquement à la nouvelle adresse.",
                           "debug:Disconnecting from server",
                           "disconnected()",
                           "log:Déconnecté de MERLOX"}
            + backAfterOutage("127.0.0.1", "%live") << QStringList();
    QStringList backWhileAsked = backAfterOutage("127.0.0.1", "%live");
    backWhileAsked.insert(1, "debug:ConnectToServer()");
    QTest::newRow("after a refusal the new address is tried at once")
        << true << Requests {"address", "connect"}
        << toClosed + QStringList {"debug:ConnectToServer()"} + socketError("Connection refused") + failureTail
            + retrying + backAfterOutage("127.0.0.1", "%live")
        << toClosed + socketError("Connection refused") + failureTail + retrying + backWhileAsked;
}

void TestScoringServerLink::requestsDuringAnAttempt()
{
    QFETCH(bool, refused);
    QFETCH(Requests, requests);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, expectedIfRefusedAtOnce);

    quint16 closedPort;
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        closedPort = closed.serverPort();
    }
    Server server;
    ScoringServerLink link;
    link.setRetryBase(3600 * 1000);
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", refused ? closedPort : server.serverPort());
    link.connectToServer();
    // Nothing has run the event loop: the attempt is still going on, unless
    // the refusal came within the call.
    if (rec.withoutReads().contains(QStringLiteral("debug:Handling socket error"))) {
        QVERIFY2(!expectedIfRefusedAtOnce.isEmpty(), qPrintable(rec.withoutReads().join('\n')));
        expected = expectedIfRefusedAtOnce;
    }
    for (const QString &request : requests) {
        if (request == QLatin1String("disconnect"))
            link.disconnectFromServer();
        else if (request == QLatin1String("connect"))
            link.connectToServer();
        else
            link.onServerAddressChanged("127.0.0.1", server.serverPort());
    }
    for (QString &e : expected)
        e.replace("%live", QString::number(server.serverPort())).replace("%closed", QString::number(closedPort));
    QTRY_VERIFY(rec.withoutReads().size() >= expected.size());
    QVERIFY(rec.settled(&link));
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
    link.setRetryBase(20);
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

    // The end is told once, and the link comes back by itself after its
    // first wait, telling how long it was down.
    QVERIFY(rec.attemptEnded(2));
    QVERIFY(server.waitClient(2));
    QVERIFY(rec.settled(&link));
    QCOMPARE(rec.withoutReads(),
             connectSequence("127.0.0.1", server.serverPort()) + socketError("The remote host closed the connection")
                 + retrying + backAfterOutage("127.0.0.1", server.serverPort()));
}

void TestScoringServerLink::outageIsToldOnce_data()
{
    QTest::addColumn<bool>("upFirst");
    QTest::addColumn<QStringList>("told");

    const QStringList back
        = {"log:Connected", "log:Liaison avec MERLOX rétablie après moins d'une seconde de coupure."};
    QTest::newRow("the server goes away while connected")
        << true
        << QStringList {"log:Connecting to 127.0.0.1:%port", "log:Connected",
                        "log:Déconnecté du serveur MERLOX. Erreur: The remote host closed the connection",
                        "popup:-1|Déconnecté du serveur MERLOX|Erreur: The remote host closed the connection",
                        "log:Reconnexion automatique à MERLOX dès qu'il répondra."}
            + back;
    QTest::newRow("the server is not there when the switch turns on")
        << false
        << QStringList {"log:Connecting to 127.0.0.1:%port",
                        "log:Déconnecté du serveur MERLOX. Erreur: Connection refused",
                        "popup:-1|Déconnecté du serveur MERLOX|Erreur: Connection refused",
                        "popup:-1|Impossible de se connecter|Le serveur MERLOX n'a pas répondu à la demande de "
                        "connexion.",
                        "log:Impossible de se connecter à MERLOX",
                        "log:Reconnexion automatique à MERLOX dès qu'il répondra."}
            + back;
}

void TestScoringServerLink::outageIsToldOnce()
{
    // The operator hears of the first failure, then nothing while the
    // attempts fail, then of the return: one popup per outage.
    QFETCH(bool, upFirst);
    QFETCH(QStringList, told);

    Server server;
    const quint16 port = server.serverPort();
    if (!upFirst)
        server.close();
    ScoringServerLink link;
    link.setRetryBase(5);
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", port);
    link.connectToServer();
    if (upFirst) {
        QVERIFY(rec.attemptEnded());
        QTcpSocket *client = server.waitClient();
        QVERIFY(client);
        server.close();
        client->disconnectFromHost();
    }
    // Refused attempts: the first of them opens the outage when the server
    // was not there from the start.
    const int quietFailures = 4;
    QTRY_VERIFY_WITH_TIMEOUT(rec.events.count("critical:Cannot connect to MERLOX !") >= quietFailures + !upFirst,
                             10000);
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QVERIFY(rec.attemptEnded(2));
    QVERIFY(rec.settled(&link));

    QStringList seen;
    for (const QString &e : qAsConst(rec.events))
        if (e.startsWith("log:") || e.startsWith("popup:"))
            seen << e;
    for (QString &line : told)
        line.replace("%port", QString::number(port));
    QCOMPARE(seen, told);
}

void TestScoringServerLink::announcementEndsTheWait_data()
{
    QTest::addColumn<bool>("newPort");
    QTest::newRow("a new port announced") << true;
    QTest::newRow("the same address announced again") << false;
}

void TestScoringServerLink::announcementEndsTheWait()
{
    // The next attempt is an hour away: only the announcement brings the
    // link back.
    QFETCH(bool, newPort);
    Server first;
    const quint16 firstPort = first.serverPort();
    ScoringServerLink link;
    link.setRetryBase(3600 * 1000);
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", firstPort);
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = first.waitClient();
    QVERIFY(client);
    first.close();
    client->disconnectFromHost();
    QTRY_VERIFY(rec.events.contains("debug:Next connection attempt"));

    Server second;
    if (newPort) {
        link.onServerAddressChanged("127.0.0.1", second.serverPort());
    } else {
        second.close();
        QVERIFY(second.listen(QHostAddress::LocalHost, firstPort));
        link.onServerAnnouncedAgain("127.0.0.1", firstPort);
    }
    QVERIFY(second.waitClient());
    QVERIFY(rec.attemptEnded(2));
    QVERIFY(rec.settled(&link));
    const QStringList back = backAfterOutage("127.0.0.1", second.serverPort());
    QCOMPARE(rec.withoutReads().mid(rec.withoutReads().size() - back.size()), back);
}

void TestScoringServerLink::switchOffWhileDownStopsTheAttempts()
{
    Server server;
    const quint16 port = server.serverPort();
    ScoringServerLink link;
    link.setRetryBase(3600 * 1000);
    Recorder rec(&link);
    link.onServerAddressChanged("127.0.0.1", port);
    link.connectToServer();
    QVERIFY(rec.attemptEnded());
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    client->disconnectFromHost();
    QTRY_VERIFY(rec.events.contains("debug:Next connection attempt"));

    rec.events.clear();
    link.disconnectFromServer();
    QCOMPARE(rec.events, QStringList {"log:Reconnexion automatique à MERLOX arrêtée."});
    // No attempt waits for its time, and an announcement of the server
    // brings none either.
    for (const QTimer *timer : link.findChildren<QTimer *>())
        QVERIFY(!timer->isActive());
    link.onServerAnnouncedAgain("127.0.0.1", port);
    link.onServerAddressChanged("127.0.0.1", port);
    QVERIFY(rec.settled(&link));
    QCOMPARE(rec.events, QStringList {"log:Reconnexion automatique à MERLOX arrêtée."});
    QCOMPARE(server.clients.size(), 1);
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
    QVERIFY(rec.settled(&link));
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
    // The same pair still ends the connection, and the link opens a new one
    // by itself.
    link.onServerAddressChanged("127.0.0.1", server.serverPort());
    QVERIFY(rec.attemptEnded(2));
    QVERIFY(rec.settled(&link));
    QCOMPARE(rec.withoutReads(),
             connectSequence("127.0.0.1", server.serverPort())
                 + QStringList({"debug:MERLOX host changed while already connected",
                                "log:MERLOX a changé d'adresse ou de port. Relancez la connection.",
                                "log:Connexion relancée automatiquement à la nouvelle adresse.",
                                "debug:Disconnecting from server", "disconnected()", "log:Déconnecté de MERLOX"})
                 + backAfterOutage("127.0.0.1", server.serverPort()));
    QVERIFY(server.waitClient(2));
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
    QVERIFY(rec.settled(&link));
    QCOMPARE(rec.events, QStringList {"debug:ConnectToServer()"});
    QCOMPARE(server.clients.size(), 1);
}

namespace {

// What the system has received on the socket and not yet handed over.
bool bytesTheSystemHolds(qintptr descriptor, int &n)
{
#ifdef Q_OS_WIN
    u_long count = 0;
    if (::ioctlsocket(SOCKET(descriptor), FIONREAD, &count) != 0)
        return false;
    n = int(count);
    return true;
#else
    return ::ioctl(int(descriptor), FIONREAD, &n) == 0;
#endif
}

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
    // The socket holds all it may for the link, and the link has had its
    // turn to read it: more documents would have come by now.
    auto *socket = link.findChild<QTcpSocket *>();
    QVERIFY(socket);
    QTRY_VERIFY(socket->bytesAvailable() >= ScoringServerLink::ReadBufferSize);
    QVERIFY(rec.settled(&link));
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

void TestScoringServerLink::heldDocumentsAreHandedOnAtTheEnd_data()
{
    QTest::addColumn<bool>("threadEnds");
    QTest::newRow("the server closes") << false;
    // The program closing while the publisher is behind: the documents
    // that the link holds are stored before the publisher's thread stops.
    QTest::newRow("the link's thread ends") << true;
}

void TestScoringServerLink::heldDocumentsAreHandedOnAtTheEnd()
{
    QFETCH(bool, threadEnds);
    // Less than the socket holds for the link: all of it and the end of the
    // stream are read while the link holds.
    const int total = 8;
    Server server;
    QThread thread;
    ScoringServerLink link;
    const auto backlog = std::make_shared<DocumentBacklog>(2);
    link.setBacklog(backlog);
    if (!threadEnds) {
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
        // Nothing is taken off the backlog, yet nothing the server sent is
        // lost, and the end comes after the last document.
        QTRY_VERIFY(rec.events.contains("disconnected()"));
        QCOMPARE(numbers(rec.docs), oneTo(total));
        QCOMPARE(rec.events.lastIndexOf("document"),
                 rec.events.indexOf("log:Déconnecté du serveur MERLOX. Erreur: The remote host closed the connection")
                     - 1);
        return;
    }

    // In its own thread, as in the program; what it tells is queued here.
    link.moveToThread(&thread);
    thread.start();
    QStringList docs;
    connect(&link, &ScoringServerLink::jsonDocUpdate, this,
            [&](const QJsonDocument &doc) { docs << QString::fromUtf8(doc.toJson(QJsonDocument::Compact)); });
    QMetaObject::invokeMethod(&link, [&link, port = server.serverPort()] {
        link.onServerAddressChanged("127.0.0.1", port);
        link.connectToServer();
    });
    QTcpSocket *client = server.waitClient();
    QVERIFY(client);
    for (int n = 1; n <= total; ++n)
        client->write(largeDocument(n) + '\x04');
    QTRY_COMPARE(client->bytesToWrite(), qint64(0));
    // Until the link's socket has taken from the system all the server sent,
    // and holds it.
    const auto unread = [&link] {
        int n = -1;
        QMetaObject::invokeMethod(
            &link,
            [&] {
                auto *socket = link.findChild<QTcpSocket *>();
                if (socket && !bytesTheSystemHolds(socket->socketDescriptor(), n))
                    n = -1;
            },
            Qt::BlockingQueuedConnection);
        return n;
    };
    QTRY_COMPARE(unread(), 0);
    QCoreApplication::processEvents();
    QVERIFY(docs.size() < total);
    thread.quit();
    QVERIFY(thread.wait(10000));
    QTRY_COMPARE(numbers(docs), oneTo(total));
}

QTEST_GUILESS_MAIN(TestScoringServerLink)
#include "tst_scoringserverlink.moc"
