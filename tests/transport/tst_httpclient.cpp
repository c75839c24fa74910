#include "httptestserver.h"
#include "transport/httpclient.h"
#include "wine.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <memory>

#ifdef Q_OS_WIN
#include <winsock2.h>
#endif

namespace {

// The system's error of a failed socket call, as libcurl reports it with a
// transfer: Winsock numbers its own on Windows.
#ifdef Q_OS_WIN
constexpr int SocketRefused = WSAECONNREFUSED;
constexpr int SocketNetworkUnreachable = WSAENETUNREACH;
constexpr int SocketDenied = WSAEACCES;
constexpr int SocketTimedOut = WSAETIMEDOUT;
constexpr int SocketReset = WSAECONNRESET;
#else
constexpr int SocketRefused = ECONNREFUSED;
constexpr int SocketNetworkUnreachable = ENETUNREACH;
constexpr int SocketDenied = EACCES;
constexpr int SocketTimedOut = ETIMEDOUT;
constexpr int SocketReset = ECONNRESET;
#endif

const QByteArray FormType = "application/x-www-form-urlencoded";
const QByteArray Form = "username=bridge&password=s3cret&data=%7B%7D";
// Short enough for the suite, long enough for a loaded machine to move the
// next byte in time.
constexpr int ShortTimeoutMs = 400;

using ResultMap = QMap<quint64, HttpResult>;

// Collects every result by id, as a caller would.
struct Results
{
    explicit Results(HttpClient &client)
    {
        QObject::connect(&client, &HttpClient::finished, &context,
                         [this](quint64 id, const HttpResult &result) { byId.insert(id, result); });
    }

    QObject context;
    ResultMap byId;
};

CannedReply closeAt(CannedReply reply)
{
    reply.close = true;
    return reply;
}

// Rows for a test run over http and over https.
void addSchemeRows()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

quint16 portNobodyListensOn()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray bodyOfSize(int size)
{
    QByteArray body;
    body.reserve(size);
    for (int i = 0; body.size() < size; ++i)
        body += "data=" + QByteArray::number(i) + '&';
    body.truncate(size);
    return body;
}

} // namespace

// When the line to the site goes quiet, as the site sees it.
enum class Quiet {
    // The site's application holds its answer; its machine acknowledges.
    SiteHolds,
    // The whole request was acknowledged, then nothing more arrives.
    AfterRequest,
    // A kept connection is dead by the time the next request goes on it,
    // and the site takes no new one.
    BeforeNextRequest,
    // Before the connection is opened.
    BeforeConnecting,
};
Q_DECLARE_METATYPE(Quiet)

class TestHttpClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void errorTextOfAnswer_data();
    void errorTextOfAnswer();
    void reasonPhraseOfStatusLine_data();
    void reasonPhraseOfStatusLine();
    void errorTextOfTransfer_data();
    void errorTextOfTransfer();
    void retryAfter_data();
    void retryAfter();

    void answers_data();
    void answers();
    void noAnswer_data();
    void noAnswer();
    void answerCutShort_data();
    void answerCutShort();
    void slowButSteadyAnswerIsWaitedFor();
    void connectionGoesQuiet_data();
    void connectionGoesQuiet();
    void requestAsSent_data();
    void requestAsSent();
    void concurrentPostsKeepTheirIds();
    void keptAlive_data();
    void keptAlive();
    void postFromFinishedSlot_data();
    void postFromFinishedSlot();
    void postsInARowFromFinishedSlot_data();
    void postsInARowFromFinishedSlot();
    void refusedCertificate_data();
    void refusedCertificate();
    void newConnectionsReuseTheParsedAuthorities();
    void revocationUnknown_data();
    void revocationUnknown();
    void proxyFromEnvironment_data();
    void proxyFromEnvironment();

    void abortAllReportsEveryRequest();
    void destroyedWithRequestsInFlight();
    void destroyedFromFinishedSlot();

private:
    HttpTestServer *tlsServer(const QString &certificate, HttpTestServer::Responder responder);

    std::vector<std::unique_ptr<HttpTestServer>> m_servers;
};

void TestHttpClient::initTestCase()
{
    // The suite's requests go to loopback only, never through a proxy the
    // developer's shell may name.
    for (const char *name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);

    // The test authority (make-test-pki.sh), unknown to the system's store.
    QVERIFY(QFile::exists(TlsRelay::pkiFile(QStringLiteral("ca.pem"))));
}

// A server with TLS in front, with `certificate` (make-test-pki.sh); null
// when the relay could not be started.
HttpTestServer *TestHttpClient::tlsServer(const QString &certificate, HttpTestServer::Responder responder)
{
    m_servers.push_back(std::make_unique<HttpTestServer>(std::move(responder)));
    HttpTestServer *server = m_servers.back().get();
    return server->useTls(certificate) ? server : nullptr;
}

void TestHttpClient::errorTextOfAnswer_data()
{
    // As Qt 5.15's QNetworkReply::errorString() words them for a POST under
    // the manual redirect policy.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("text");

    const QString url = QStringLiteral("https://merlox.example/merlox/updateranking.php");
    QTest::newRow("200") << 200 << QByteArray("OK") << url << "Unknown error";
    QTest::newRow("201") << 201 << QByteArray("Created") << url << "Unknown error";
    QTest::newRow("204") << 204 << QByteArray("No Content") << url << "Unknown error";
    QTest::newRow("302, not followed") << 302 << QByteArray("Found") << url << "Unknown error";
    QTest::newRow("304") << 304 << QByteArray("Not Modified") << url << "Unknown error";
    QTest::newRow("399") << 399 << QByteArray("Odd") << url << "Unknown error";
    QTest::newRow("400") << 400 << QByteArray("Bad Request") << url
                         << "Error transferring https://merlox.example/merlox/updateranking.php - server replied: Bad "
                            "Request";
    QTest::newRow("401") << 401 << QByteArray("Unauthorized") << url << "Host requires authentication";
    QTest::newRow("403") << 403 << QByteArray("Forbidden") << url
                         << "Error transferring https://merlox.example/merlox/updateranking.php - server replied: "
                            "Forbidden";
    QTest::newRow("404") << 404 << QByteArray("Not Found") << url
                         << "Error transferring https://merlox.example/merlox/updateranking.php - server replied: Not "
                            "Found";
    QTest::newRow("407") << 407 << QByteArray("Proxy Authentication Required") << url
                         << "Proxy requires authentication";
    QTest::newRow("429") << 429 << QByteArray("Too Many Requests") << url
                         << "Error transferring https://merlox.example/merlox/updateranking.php - server replied: Too "
                            "Many Requests";
    QTest::newRow("500") << 500 << QByteArray("Internal Server Error") << url
                         << "Error transferring https://merlox.example/merlox/updateranking.php - server replied: "
                            "Internal Server Error";
    QTest::newRow("503") << 503 << QByteArray("Service Unavailable") << url
                         << "Error transferring https://merlox.example/merlox/updateranking.php - server replied: "
                            "Service Unavailable";
    QTest::newRow("empty reason") << 500 << QByteArray() << url
                                  << "Error transferring https://merlox.example/merlox/updateranking.php - server "
                                     "replied: ";
    QTest::newRow("reason read as Latin-1")
        << 500 << QByteArray("\xc3\xa9t\xc3\xa9 \xe9") << url
        << QString::fromUtf8("Error transferring https://merlox.example/merlox/updateranking.php - server replied: "
                             "Ã©tÃ© é");
    QTest::newRow("URL as Qt shows it: decoded spaces, query, fragment and user info kept")
        << 500 << QByteArray("X") << "http://u:p@127.0.0.1:8080/a%20b/I%27m?q=%41%e9#frag"
        << "Error transferring http://u:p@127.0.0.1:8080/a b/I%27m?q=A%E9#frag - server replied: X";
    QTest::newRow("placeholders in the URL stay") << 500 << QByteArray("%1") << "http://h/%252"
                                                  << "Error transferring http://h/%252 - server replied: %1";
}

void TestHttpClient::errorTextOfAnswer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QString, url);
    QFETCH(QString, text);
    QCOMPARE(HttpClient::httpErrorText(status, reason, QUrl(url, QUrl::TolerantMode)), text);
}

void TestHttpClient::reasonPhraseOfStatusLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("words") << QByteArray("HTTP/1.1 500 Internal Server Error\r\n")
                           << QByteArray("Internal Server Error");
    QTest::newRow("spaces kept") << QByteArray("HTTP/1.1 500   spaced  \r\n") << QByteArray("  spaced  ");
    QTest::newRow("no reason: the whole line, as Qt reads it")
        << QByteArray("HTTP/1.1 500\r\n") << QByteArray("HTTP/1.1 500");
    QTest::newRow("HTTP/2 has none") << QByteArray("HTTP/2 500 \r\n") << QByteArray();
}

void TestHttpClient::reasonPhraseOfStatusLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reason);
    QCOMPARE(HttpClient::reasonPhraseOf(line), reason);
}

void TestHttpClient::errorTextOfTransfer_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("osErrno");
    QTest::addColumn<QByteArray>("detail");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("text");

    const QString url = QStringLiteral("https://merlox.example/merlox/show.php");
    QTest::newRow("host not found") << 6 << 0 << QByteArray("Could not resolve host: merlox.example") << url
                                    << "Host merlox.example not found";
    QTest::newRow("no host") << 3 << 0 << QByteArray("No host part in the URL") << "http:///x"
                             << "Host  not found";
    QTest::newRow("unknown scheme") << 1 << 0 << QByteArray() << "ftp://merlox.example/x"
                                    << "Protocol \"ftp\" is unknown";
    QTest::newRow("no scheme") << 1 << 0 << QByteArray() << QString() << "Protocol \"\" is unknown";
    QTest::newRow("connection refused") << 7 << SocketRefused << QByteArray("Failed to connect") << url
                                        << "Connection refused";
    QTest::newRow("network unreachable") << 7 << SocketNetworkUnreachable << QByteArray("Failed to connect") << url
                                         << "Network unreachable";
    QTest::newRow("other connection failure, libcurl's detail")
        << 7 << SocketDenied << QByteArray("Failed to connect to merlox.example port 443") << url
        << "Failed to connect to merlox.example port 443";
    QTest::newRow("no detail: libcurl's text of the code")
        << 56 << 0 << QByteArray() << url << "Failure when receiving data from the peer";
    QTest::newRow("closed before the answer")
        << 52 << 0 << QByteArray("Empty reply from server") << url << "Connection closed";
    QTest::newRow("closed in the body") << 18 << 0 << QByteArray("transfer closed") << url << "Connection closed";
    QTest::newRow("certificate refused")
        << 60 << 0 << QByteArray("SSL certificate problem: unable to get local issuer certificate") << url
        << "SSL handshake failed: SSL certificate problem: unable to get local issuer certificate";
    QTest::newRow("handshake failed") << 35 << 0 << QByteArray("TLS connect error") << url
                                      << "SSL handshake failed: TLS connect error";
    QTest::newRow("time-out") << 28 << 0 << QByteArray() << url
                              << "Operation timed out: nothing sent or received for 30000 ms";
    QTest::newRow("aborted") << 42 << 0 << QByteArray() << url << "Operation canceled";
    QTest::newRow("site's machine silent while the answer is awaited")
        << 56 << SocketTimedOut << QByteArray("Recv failure: Connection timed out") << url
        << "Connection lost: the site acknowledged nothing for 6000 ms";
    QTest::newRow("site's machine silent while the request is sent")
        << 55 << SocketTimedOut << QByteArray("Send failure: Connection timed out") << url
        << "Connection lost: the site acknowledged nothing for 6000 ms";
#ifdef Q_OS_WIN
    QTest::newRow("keep-alive found the line dead")
        << 56 << int(WSAENETRESET) << QByteArray("Recv failure: Network dropped connection on reset") << url
        << "Connection lost: the site acknowledged nothing for 6000 ms";
#endif
    QTest::newRow("connection reset, libcurl's detail")
        << 56 << SocketReset << QByteArray("Recv failure: Connection reset by peer") << url
        << "Recv failure: Connection reset by peer";
}

void TestHttpClient::errorTextOfTransfer()
{
    QFETCH(int, code);
    QFETCH(int, osErrno);
    QFETCH(QByteArray, detail);
    QFETCH(QString, url);
    QFETCH(QString, text);
    QCOMPARE(HttpClient::transferErrorText(code, osErrno, detail, QUrl(url, QUrl::TolerantMode), 30000), text);
}

void TestHttpClient::retryAfter_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("seconds");

    // Read at 2015-10-21 07:28:00 UTC.
    QTest::newRow("seconds") << QByteArray("120") << qint64(120);
    QTest::newRow("zero") << QByteArray("0") << qint64(0);
    QTest::newRow("blanks around") << QByteArray(" 7 ") << qint64(7);
    QTest::newRow("date ahead") << QByteArray("Wed, 21 Oct 2015 07:30:00 GMT") << qint64(120);
    QTest::newRow("date gone") << QByteArray("Wed, 21 Oct 2015 07:00:00 GMT") << qint64(0);
    QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
    QTest::newRow("garbage") << QByteArray("soon") << qint64(-1);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
}

void TestHttpClient::retryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, seconds);
    QCOMPARE(HttpClient::retryAfterSeconds(value, 1445412480), seconds);
}

void TestHttpClient::answers_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<qint64>("retryAfterSeconds");

    const auto reply = &HttpTestServer::response;
    const QString refused = QStringLiteral("Error transferring http://127.0.0.1:{port}/merlox/updateranking.php - "
                                           "server replied: ");
    QTest::newRow("200 with a body") << reply("200 OK", "OK", {}) << 200 << QByteArray("OK") << QByteArray("OK")
                                     << "Unknown error" << QByteArray() << qint64(-1);
    QTest::newRow("200 without body") << reply("200 OK", {}, {}) << 200 << QByteArray() << QByteArray("OK")
                                      << "Unknown error" << QByteArray() << qint64(-1);
    QTest::newRow("201") << reply("201 Created", "made", {}) << 201 << QByteArray("made") << QByteArray("Created")
                         << "Unknown error" << QByteArray() << qint64(-1);
    QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204 << QByteArray()
                         << QByteArray("No Content") << "Unknown error" << QByteArray() << qint64(-1);
    QTest::newRow("302 not followed") << reply("302 Found", "moved", "Location: /merlox/elsewhere.php\r\n") << 302
                                      << QByteArray("moved") << QByteArray("Found") << "Unknown error" << QByteArray()
                                      << qint64(-1);
    QTest::newRow("401") << reply("401 Unauthorized", "bad account", "WWW-Authenticate: Basic realm=\"r\"\r\n") << 401
                         << QByteArray("bad account") << QByteArray("Unauthorized") << "Host requires authentication"
                         << QByteArray() << qint64(-1);
    QTest::newRow("404") << reply("404 Not Found", "nothing here", {}) << 404 << QByteArray("nothing here")
                         << QByteArray("Not Found") << refused + "Not Found" << QByteArray() << qint64(-1);
    QTest::newRow("408") << reply("408 Request Timeout", {}, {}) << 408 << QByteArray() << QByteArray("Request Timeout")
                         << refused + "Request Timeout" << QByteArray() << qint64(-1);
    QTest::newRow("429 with Retry-After")
        << reply("429 Too Many Requests", "slow down", "Retry-After: 120\r\n") << 429 << QByteArray("slow down")
        << QByteArray("Too Many Requests") << refused + "Too Many Requests" << QByteArray("120") << qint64(120);
    QTest::newRow("500") << reply("500 Internal Server Error", "oops", {}) << 500 << QByteArray("oops")
                         << QByteArray("Internal Server Error") << refused + "Internal Server Error" << QByteArray()
                         << qint64(-1);
    QTest::newRow("503 with a past date in Retry-After")
        << reply("503 Service Unavailable", {}, "retry-after: Wed, 21 Oct 2015 07:28:00 GMT\r\n") << 503 << QByteArray()
        << QByteArray("Service Unavailable") << refused + "Service Unavailable"
        << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << qint64(0);
    QTest::newRow("status line without reason")
        << reply("500", {}, {}) << 500 << QByteArray() << QByteArray("HTTP/1.1 500") << refused + "HTTP/1.1 500"
        << QByteArray() << qint64(-1);
    QTest::newRow("interim 100 Continue before the answer")
        << QByteArray("HTTP/1.1 100 Continue\r\nRetry-After: 9\r\n\r\n") + reply("200 OK", "OK", {}) << 200
        << QByteArray("OK") << QByteArray("OK") << "Unknown error" << QByteArray() << qint64(-1);
}

void TestHttpClient::answers()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, reason);
    QFETCH(QString, text);
    QFETCH(QByteArray, retryAfter);
    QFETCH(qint64, retryAfterSeconds);

    HttpTestServer server([&](const ReceivedRequest &) { return CannedReply {reply, false, {}, 0}; });
    HttpClient client;
    QSignalSpy finished(&client, &HttpClient::finished);
    const QUrl url = server.url(QStringLiteral("/merlox/updateranking.php"));
    const quint64 id = client.post(url, FormType, Form);
    QVERIFY(finished.wait(10000));

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<quint64>(), id);
    const auto result = finished.at(0).at(1).value<HttpResult>();
    QCOMPARE(result.status, status);
    QCOMPARE(result.body, body);
    QCOMPARE(result.url, url);
    QCOMPARE(result.reasonPhrase, reason);
    QCOMPARE(result.errorText, QString(text).replace(QLatin1String("{port}"), QString::number(server.serverPort())));
    QCOMPARE(result.retryAfter, retryAfter);
    QCOMPARE(result.retryAfterSeconds, retryAfterSeconds);
    QCOMPARE(result.curlCode, 0);
    QVERIFY(!result.bodyTruncated);
    // A redirect is reported, never followed.
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(client.inFlight(), 0);
}

void TestHttpClient::noAnswer_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("noConnection");

    const QString site = QStringLiteral("http://127.0.0.1:{port}/merlox/hide.php");
    QTest::newRow("connection refused")
        << QStringLiteral("http://127.0.0.1:%1/merlox/hide.php").arg(portNobodyListensOn()) << 7 << "Connection refused"
        << true;
    QTest::newRow("closed without an answer") << site + "?close" << 52 << "Connection closed" << false;
    QTest::newRow("no answer within the time-out")
        << site + "?hold" << 28
        << QStringLiteral("Operation timed out: nothing sent or received for %1 ms").arg(ShortTimeoutMs) << false;
    QTest::newRow("unsupported scheme") << QStringLiteral("ftp://127.0.0.1:{port}/x") << 1
                                        << "Protocol \"ftp\" is unknown" << false;
    QTest::newRow("files are not posted to")
        << QStringLiteral("file:///tmp/merlox-never-written") << 1 << "Protocol \"file\" is unknown" << false;
    QTest::newRow("no scheme is not taken for http")
        << QStringLiteral("127.0.0.1:{port}/merlox/hide.php") << 1 << "Protocol \"\" is unknown" << false;
    QTest::newRow("empty URL") << QString() << 1 << "Protocol \"\" is unknown" << false;
    QTest::newRow("no host") << QStringLiteral("http:///merlox/hide.php") << 3 << "Host  not found" << false;
}

void TestHttpClient::noAnswer()
{
    QFETCH(QString, url);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(bool, noConnection);

    HttpTestServer server([](const ReceivedRequest &request) {
        if (request.requestLine.contains("?close"))
            return CannedReply {{}, true, {}, 0};
        if (request.requestLine.contains("?hold"))
            return CannedReply {};
        return HttpTestServer::answer("200 OK", "OK");
    });
    HttpClient client;
    client.setTransferTimeout(ShortTimeoutMs);
    QSignalSpy finished(&client, &HttpClient::finished);
    const QUrl target(url.replace(QLatin1String("{port}"), QString::number(server.serverPort())), QUrl::TolerantMode);
    client.post(target, FormType, Form);
    // Even a request refused at once is reported from the event loop, after
    // the caller has its id.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(10000));

    // Once only.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(client.inFlight(), 0);

    const auto result = finished.at(0).at(1).value<HttpResult>();
    QCOMPARE(result.status, 0);
    QCOMPARE(result.curlCode, code);
    QCOMPARE(result.errorText, text);
    QCOMPARE(result.url, target);
    QCOMPARE(result.noConnection, noConnection);
    QVERIFY(result.body.isEmpty());
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/merlox-never-written")));
    if (!url.contains(QLatin1String("?")))
        QCOMPARE(server.requests.size(), 0);
}

void TestHttpClient::answerCutShort_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("close");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<bool>("truncated");

    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    QTest::newRow("site stalls in the body")
        << head << false << 28
        << QStringLiteral("Operation timed out: nothing sent or received for %1 ms").arg(ShortTimeoutMs) << 7 << false;
    QTest::newRow("site closes in the body") << head << true << 18 << "Connection closed" << 7 << false;
    QTest::newRow("body over the cap") << HttpTestServer::response("200 OK", QByteArray(3 * 1024 * 1024, 'x')) << false
                                       << 23 << "Reply body larger than 1048576 bytes: the rest was not read"
                                       << HttpClient::MaxBodyBytes << true;
}

void TestHttpClient::answerCutShort()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, close);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(int, bodySize);
    QFETCH(bool, truncated);

    HttpTestServer server([&](const ReceivedRequest &) { return CannedReply {reply, close, {}, 0}; });
    HttpClient client;
    client.setTransferTimeout(ShortTimeoutMs);
    QSignalSpy finished(&client, &HttpClient::finished);
    client.post(server.url(QStringLiteral("/merlox/updateranking.php")), FormType, Form);
    QVERIFY(finished.wait(10000));

    // The site answered: its status stands, with what went wrong after it.
    const auto result = finished.at(0).at(1).value<HttpResult>();
    QCOMPARE(result.status, 200);
    QCOMPARE(result.curlCode, code);
    QCOMPARE(result.errorText, text);
    QCOMPARE(result.body.size(), bodySize);
    QCOMPARE(result.bodyTruncated, truncated);
}

void TestHttpClient::slowButSteadyAnswerIsWaitedFor()
{
    // The time-out is for a transfer that stopped moving, not for one that
    // takes long: each byte comes within the time-out, all of them after it.
    // Server and client share this thread: a gap between two bytes, as the
    // client sees it, grows by however long the thread is held up, so the
    // gaps stay well inside the time-out.
    const int timeoutMs = 1500;
    const int intervalMs = timeoutMs / 5;
    const int chunks = 7;
    HttpTestServer server([&](const ReceivedRequest &) {
        CannedReply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(chunks) + "\r\n\r\n";
        for (int i = 0; i < chunks; ++i)
            reply.laterChunks << QByteArray(1, char('a' + i));
        reply.chunkIntervalMs = intervalMs;
        return reply;
    });
    HttpClient client;
    client.setTransferTimeout(timeoutMs);
    QSignalSpy finished(&client, &HttpClient::finished);
    client.post(server.url(QStringLiteral("/merlox/updateranking.php")), FormType, Form);
    QVERIFY(finished.wait(20000));

    const auto result = finished.at(0).at(1).value<HttpResult>();
    QVERIFY2(result.curlCode == 0, qPrintable(result.errorText));
    QCOMPARE(result.status, 200);
    QCOMPARE(result.body, QByteArray("abcdefg"));
}

void TestHttpClient::connectionGoesQuiet_data()
{
    QTest::addColumn<Quiet>("quiet");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("noConnection");

    // Longer than a dead connection takes to be noticed, so that a slow site
    // given up as dead would show.
    const int longTimeoutMs = HttpClient::DeadConnectionMs + 4000;
    const QString timedOut = QStringLiteral("Operation timed out: nothing sent or received for %1 ms");
    const QString lost
        = QStringLiteral("Connection lost: the site acknowledged nothing for %1 ms").arg(HttpClient::DeadConnectionMs);
    QTest::newRow("site holds its answer: waited for until the time-out")
        << Quiet::SiteHolds << longTimeoutMs << 28 << timedOut.arg(longTimeoutMs) << false;
    // Both with the transfer's time-out far off: only the connection's own
    // checks end them in time.
    QTest::newRow("line drops while the answer is awaited")
        << Quiet::AfterRequest << HttpClient::DefaultTransferTimeoutMs << 56 << lost << false;
    QTest::newRow("line drops before the next request on a kept connection")
        << Quiet::BeforeNextRequest << HttpClient::DefaultTransferTimeoutMs << 7 << "Connection refused" << true;
    QTest::newRow("line drops before connecting")
        << Quiet::BeforeConnecting << ShortTimeoutMs << 28 << timedOut.arg(ShortTimeoutMs) << true;
}

void TestHttpClient::connectionGoesQuiet()
{
    QFETCH(Quiet, quiet);
    QFETCH(int, timeoutMs);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(bool, noConnection);

    HttpTestServer server([](const ReceivedRequest &request) {
        if (request.requestLine.contains("?hold"))
            return CannedReply {};
        return HttpTestServer::answer("200 OK", "OK");
    });
    HttpClient client;
    client.setTransferTimeout(timeoutMs);
    QSignalSpy finished(&client, &HttpClient::finished);
    const QUrl holding = server.url(QStringLiteral("/merlox/updateranking.php?hold"));

    switch (quiet) {
    case Quiet::SiteHolds:
        client.post(holding, FormType, Form);
        break;
    case Quiet::AfterRequest:
        client.post(holding, FormType, Form);
        QTRY_COMPARE(server.requests.size(), 1);
        if (!server.swallowArrivingPackets(false))
            QSKIP("This system cannot make a socket drop what arrives");
        break;
    case Quiet::BeforeNextRequest:
        client.post(server.url(QStringLiteral("/merlox/updateranking.php")), FormType, Form);
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.takeFirst().at(1).value<HttpResult>().status, 200);
        if (!server.swallowArrivingPackets(false))
            QSKIP("This system cannot make a socket drop what arrives");
        server.close();
        client.post(holding, FormType, Form);
        break;
    case Quiet::BeforeConnecting:
        if (!server.swallowArrivingPackets(true))
            QSKIP("This system cannot make a socket drop what arrives");
        client.post(holding, FormType, Form);
        break;
    }
    QVERIFY(finished.wait(timeoutMs + 10000));

    const auto result = finished.at(0).at(1).value<HttpResult>();
    QCOMPARE(result.status, 0);
    QCOMPARE(result.curlCode, code);
    QCOMPARE(result.errorText, text);
    QCOMPARE(result.noConnection, noConnection);
}

void TestHttpClient::requestAsSent_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("plain") << "/merlox/updateranking.php" << QByteArray("/merlox/updateranking.php");
    QTest::newRow("double slash kept") << "/merlox//show.php" << QByteArray("/merlox//show.php");
    QTest::newRow("query kept") << "/merlox/x.php?a=1&b=%C3%A9" << QByteArray("/merlox/x.php?a=1&b=%C3%A9");
    QTest::newRow("fragment not sent") << "/merlox/x.php#part" << QByteArray("/merlox/x.php");
    QTest::newRow("user info not sent") << "user:secret@" << QByteArray("/merlox/x.php");
}

void TestHttpClient::requestAsSent()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, target);

    HttpTestServer server([](const ReceivedRequest &) { return HttpTestServer::answer("200 OK", "OK"); });
    const QString authority = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
    const QUrl url = path.endsWith(QLatin1Char('@'))
        ? QUrl(QStringLiteral("http://") + path + authority + QStringLiteral("/merlox/x.php"))
        : QUrl(QStringLiteral("http://") + authority + path, QUrl::TolerantMode);
    const QByteArray body = bodyOfSize(60 * 1024);

    HttpClient client;
    QSignalSpy finished(&client, &HttpClient::finished);
    client.post(url, FormType, body);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.at(0).at(1).value<HttpResult>().status, 200);

    QCOMPARE(server.requests.size(), 1);
    const ReceivedRequest &request = server.requests.first();
    QCOMPARE(request.requestLine, "POST " + target + " HTTP/1.1");
    QCOMPARE(request.headerValues("Host"), QByteArrayList {authority.toLatin1()});
    QCOMPARE(request.headerValues("Content-Type"), QByteArrayList {FormType});
    QCOMPARE(request.headerValues("Content-Length"), QByteArrayList {QByteArray::number(body.size())});
    QVERIFY(request.headerValues("Expect").isEmpty());
    QVERIFY(request.headerValues("Transfer-Encoding").isEmpty());
    QVERIFY(request.headerValues("Authorization").isEmpty());
    QVERIFY(request.headerValues("User-Agent").value(0).startsWith("merloxcloud/"));
    QVERIFY(request.body == body);
}

void TestHttpClient::concurrentPostsKeepTheirIds()
{
    // The site echoes each body after a delay that reverses the order of
    // sending: each result must still come under its own request's id.
    const int posts = 8;
    HttpTestServer server([&](const ReceivedRequest &request) {
        CannedReply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(request.body.size()) + "\r\n\r\n";
        reply.laterChunks << request.body;
        reply.chunkIntervalMs = (posts - request.body.mid(2).toInt()) * 20;
        return reply;
    });
    HttpClient client;
    Results results(client);
    QMap<quint64, QByteArray> sent;
    for (int i = 0; i < posts; ++i) {
        const QByteArray body = "n=" + QByteArray::number(i);
        sent.insert(client.post(server.url(QStringLiteral("/merlox/updateranking.php")), FormType, body), body);
    }
    QCOMPARE(client.inFlight(), posts);
    QTRY_COMPARE_WITH_TIMEOUT(results.byId.size(), posts, 10000);
    for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
        QCOMPARE(results.byId.value(it.key()).status, 200);
        QCOMPARE(results.byId.value(it.key()).body, it.value());
    }
    QCOMPARE(client.inFlight(), 0);
}

void TestHttpClient::keptAlive_data()
{
    addSchemeRows();
}

void TestHttpClient::keptAlive()
{
    QFETCH(bool, tls);

    const auto ok = [](const ReceivedRequest &) { return HttpTestServer::answer("200 OK", "OK"); };
    HttpTestServer plain(ok);
    HttpTestServer *server = tls ? tlsServer(QStringLiteral("site"), ok) : &plain;
    QVERIFY(server);
    HttpClient client;
    client.setCaBundleForTests(TlsRelay::pkiFile(QStringLiteral("ca.pem")));
    QSignalSpy finished(&client, &HttpClient::finished);
    const int posts = 5;
    for (int i = 0; i < posts; ++i) {
        client.post(server->url(QStringLiteral("/merlox/updateranking.php")), FormType, Form);
        // On the kept connection the request leaves within post(), not on a
        // later pass of the event loop.
        if (i > 0)
            QVERIFY(server->readRequestsWithoutEventLoop(i + 1, 10000));
        QVERIFY(finished.wait(10000));
        const auto result = finished.last().at(1).value<HttpResult>();
        QCOMPARE(result.status, 200);
        QCOMPARE(result.errorText, QStringLiteral("Unknown error"));
    }
    QCOMPARE(server->requests.size(), posts);
    QCOMPARE(server->connections(), 1);
}

void TestHttpClient::postFromFinishedSlot_data()
{
    // What the first posts go to, and what the slot of the first result
    // posts to: "site" answers, "closed" refuses the connection, "ftp" is
    // refused before any connection.
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QString>("fromSlot");

    QTest::newRow("answer, then a post to the site") << QStringList {"site"} << "site";
    QTest::newRow("answer, then a refused connection") << QStringList {"site"} << "closed";
    QTest::newRow("answer, then a refused URL") << QStringList {"site"} << "ftp";
    QTest::newRow("refused URL, then a post to the site") << QStringList {"ftp"} << "site";
    QTest::newRow("refused connection, then another") << QStringList {"closed"} << "closed";
    QTest::newRow("two refusals ended together, then a third") << QStringList {"ftp", "ftp"} << "ftp";
}

// A caller posts again from its slot of finished(): the new post is reported
// after that slot returned and after every result that had ended before it,
// each once.
void TestHttpClient::postFromFinishedSlot()
{
    QFETCH(QStringList, first);
    QFETCH(QString, fromSlot);

    HttpTestServer server([](const ReceivedRequest &) { return HttpTestServer::answer("200 OK", "OK"); });
    const quint16 closedPort = portNobodyListensOn();
    const auto urlOf = [&](const QString &kind) {
        if (kind == QLatin1String("ftp"))
            return QUrl(QStringLiteral("ftp://127.0.0.1/x"));
        if (kind == QLatin1String("closed"))
            return QUrl(QStringLiteral("http://127.0.0.1:%1/merlox/hide.php").arg(closedPort));
        return server.url(QStringLiteral("/merlox/updateranking.php"));
    };

    HttpClient client;
    QObject context;
    QList<quint64> posted;
    QList<quint64> reported;
    bool inSlot = false;
    bool reportedWithinSlot = false;
    connect(&client, &HttpClient::finished, &context, [&](quint64 id, const HttpResult &) {
        reportedWithinSlot = reportedWithinSlot || inSlot;
        reported << id;
        if (id != posted.first())
            return;
        inSlot = true;
        posted << client.post(urlOf(fromSlot), FormType, Form);
        inSlot = false;
    });
    for (const QString &kind : first)
        posted << client.post(urlOf(kind), FormType, Form);
    QCOMPARE(reported.size(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(reported.size(), first.size() + 1, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(reported, posted);
    QVERIFY(!reportedWithinSlot);
    QCOMPARE(client.inFlight(), 0);
}

void TestHttpClient::postsInARowFromFinishedSlot_data()
{
    addSchemeRows();
}

// As a page's documents go: each post from the slot of the previous one's
// result, 30 KB each, on one kept connection.
void TestHttpClient::postsInARowFromFinishedSlot()
{
    QFETCH(bool, tls);

    const int posts = 50;
    // Each answer names the post it answers.
    const auto echoNumber = [](const ReceivedRequest &request) {
        return HttpTestServer::answer("200 OK", request.body.left(request.body.indexOf('&')));
    };
    HttpTestServer plain(echoNumber);
    HttpTestServer *server = tls ? tlsServer(QStringLiteral("site"), echoNumber) : &plain;
    QVERIFY(server);
    const QUrl url = server->url(QStringLiteral("/merlox/updateranking.php"));
    const QByteArray filler = bodyOfSize(30 * 1024);
    const auto bodyOf = [&](int n) -> QByteArray { return "n=" + QByteArray::number(n) + '&' + filler; };

    HttpClient client;
    client.setCaBundleForTests(TlsRelay::pkiFile(QStringLiteral("ca.pem")));
    QObject context;
    QList<quint64> posted;
    QList<QPair<quint64, HttpResult>> reported;
    bool leftWithinPost = true;
    connect(&client, &HttpClient::finished, &context, [&](quint64 id, const HttpResult &result) {
        reported << qMakePair(id, result);
        if (posted.size() == posts)
            return;
        posted << client.post(url, FormType, bodyOf(posted.size()));
        leftWithinPost = leftWithinPost && server->readRequestsWithoutEventLoop(posted.size(), 10000);
    });
    posted << client.post(url, FormType, bodyOf(0));

    QTRY_COMPARE_WITH_TIMEOUT(reported.size(), posts, 20000);
    QCoreApplication::processEvents();
    QCOMPARE(reported.size(), posts);
    QVERIFY(leftWithinPost);
    for (int i = 0; i < posts; ++i) {
        QCOMPARE(reported.at(i).first, posted.at(i));
        QCOMPARE(reported.at(i).second.status, 200);
        QCOMPARE(reported.at(i).second.body, "n=" + QByteArray::number(i));
        QVERIFY(server->requests.at(i).body == bodyOf(i));
    }
    QCOMPARE(server->requests.size(), posts);
    QCOMPARE(server->connections(), 1);
}

void TestHttpClient::refusedCertificate_data()
{
    // The authorities trusted: the system's (no bundle), or a bundle's of
    // the test PKI (make-test-pki.sh).
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<QString>("text");

    // libcurl's words for what its TLS library found: OpenSSL's reasons on
    // Linux; on Windows Schannel's, or, with a bundle, those of libcurl's
    // own check through the system's chain engine.
#ifdef Q_OS_WIN
    QTest::newRow("authority unknown to the system")
        << "site" << QString() << "SSL handshake failed: schannel: SEC_E_UNTRUSTED_ROOT (0x80090325)";
    QTest::newRow("authority not in the bundle")
        << "site"
        << "other-ca.pem"
        << "SSL handshake failed: schannel: CertGetCertificateChain trust error CERT_TRUST_IS_UNTRUSTED_ROOT";
    QTest::newRow("certificate for another name")
        << "other"
        << "ca.pem"
        << "SSL handshake failed: schannel: CertGetNameString() failed to match connection hostname (localhost) "
           "against server certificate names";
    QTest::newRow("expired certificate")
        << "expired"
        << "ca.pem"
        << "SSL handshake failed: schannel: CertGetCertificateChain trust error CERT_TRUST_IS_NOT_TIME_VALID";
#else
    QTest::newRow("authority unknown to the system")
        << "site" << QString()
        << "SSL handshake failed: SSL certificate problem: self-signed certificate in certificate chain";
    QTest::newRow("authority not in the bundle")
        << "site"
        << "other-ca.pem"
        << "SSL handshake failed: SSL certificate problem: self-signed certificate in certificate chain";
    QTest::newRow("certificate for another name")
        << "other"
        << "ca.pem"
        << "SSL handshake failed: SSL: no alternative certificate subject name matches target host name 'localhost'";
    QTest::newRow("expired certificate") << "expired"
                                         << "ca.pem"
                                         << "SSL handshake failed: SSL certificate problem: certificate has expired";
#endif
}

void TestHttpClient::refusedCertificate()
{
    QFETCH(QString, certificate);
    QFETCH(QString, bundle);
    QFETCH(QString, text);
    if (bundle.isEmpty() && runsUnderWine())
        QSKIP("Wine's Schannel checks no certificate of its own accord (Windows' does): only libcurl's own check, "
              "with a bundle, refuses one there");

    HttpTestServer *server
        = tlsServer(certificate, [](const ReceivedRequest &) { return HttpTestServer::answer("200 OK", "OK"); });
    QVERIFY(server);
    HttpClient client;
    if (!bundle.isEmpty())
        client.setCaBundleForTests(TlsRelay::pkiFile(bundle));
    QSignalSpy finished(&client, &HttpClient::finished);
    client.post(server->url(QStringLiteral("/merlox/updateranking.php")), FormType, Form);
    QVERIFY(finished.wait(10000));

    const auto result = finished.at(0).at(1).value<HttpResult>();
    QCOMPARE(result.status, 0);
    QCOMPARE(result.curlCode, 60);
#ifdef Q_OS_WIN
    // Schannel's own reason ends in the system's words, in its language.
    if (bundle.isEmpty())
        QCOMPARE(result.errorText.section(QStringLiteral(" - "), 0, 0), text);
    else
#endif
        QCOMPARE(result.errorText, text);
    // Refused before a byte of the request: the account never left.
    QCOMPARE(server->connections(), 1);
    QCOMPARE(server->requests.size(), 0);
}

// The bundle is parsed once per client, not once per connection: the second
// connection is verified even though the file has gone to pieces meanwhile.
void TestHttpClient::newConnectionsReuseTheParsedAuthorities()
{
#ifdef Q_OS_WIN
    QSKIP("libcurl's Schannel reads a bundle anew for each connection it checks; the program on Windows reads none, "
          "trusting the system's store");
#endif
    HttpTestServer *server = tlsServer(QStringLiteral("site"), [](const ReceivedRequest &) {
        CannedReply reply = HttpTestServer::answer("200 OK", "OK", "Connection: close\r\n");
        reply.close = true;
        return reply;
    });
    QVERIFY(server);
    QTemporaryDir dir;
    const QString bundle = dir.filePath(QStringLiteral("authorities.pem"));
    QVERIFY(QFile::copy(TlsRelay::pkiFile(QStringLiteral("ca.pem")), bundle));
    HttpClient client;
    client.setCaBundleForTests(bundle);
    QSignalSpy finished(&client, &HttpClient::finished);

    client.post(server->url(QStringLiteral("/merlox/updateranking.php")), FormType, Form);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.last().at(1).value<HttpResult>().status, 200);

    QFile file(bundle);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("not a certificate\n");
    file.close();
    client.post(server->url(QStringLiteral("/merlox/updateranking.php")), FormType, Form);
    QVERIFY(finished.wait(10000));
    const auto second = finished.last().at(1).value<HttpResult>();
    QCOMPARE(second.status, 200);
    QCOMPARE(server->connections(), 2);
}

void TestHttpClient::revocationUnknown_data()
{
    QTest::addColumn<QString>("certificate");

    QTest::newRow("no revocation list named") << "site";
    QTest::newRow("revocation list's server unreachable") << "revocation-unreachable";
}

// A certificate whose revocation cannot be checked, as at a venue whose
// uplink lets only the site through: the post goes, every other check of
// the certificate having passed. Of the TLS libraries only Schannel asks.
// Under Wine these rows cannot fail: its crypt32 finds the list's server
// unreachable but marks the chain's context only, not the chain libcurl
// reads, so that the post would go there even with a strict check.
void TestHttpClient::revocationUnknown()
{
    QFETCH(QString, certificate);

    HttpTestServer *server
        = tlsServer(certificate, [](const ReceivedRequest &) { return HttpTestServer::answer("200 OK", "OK"); });
    QVERIFY(server);
    HttpClient client;
    client.setCaBundleForTests(TlsRelay::pkiFile(QStringLiteral("ca.pem")));
    QSignalSpy finished(&client, &HttpClient::finished);
    client.post(server->url(QStringLiteral("/merlox/updateranking.php")), FormType, Form);
    QVERIFY(finished.wait(20000));

    const auto result = finished.at(0).at(1).value<HttpResult>();
    QCOMPARE(result.errorText, QStringLiteral("Unknown error"));
    QCOMPARE(result.status, 200);
    QCOMPARE(result.curlCode, 0);
    QCOMPARE(server->requests.size(), 1);
}

void TestHttpClient::proxyFromEnvironment_data()
{
    QTest::addColumn<QByteArrayList>("environment");
    QTest::addColumn<bool>("throughProxy");

    QTest::newRow("http_proxy") << QByteArrayList {"http_proxy={proxy}"} << true;
    QTest::newRow("all_proxy") << QByteArrayList {"all_proxy={proxy}"} << true;
#ifdef Q_OS_WIN
    // Windows has one variable whatever the case of its name: HTTP_PROXY is
    // http_proxy there.
    QTest::newRow("HTTP_PROXY, which is http_proxy under Windows") << QByteArrayList {"HTTP_PROXY={proxy}"} << true;
#else
    QTest::newRow("upper-case HTTP_PROXY is ignored") << QByteArrayList {"HTTP_PROXY={proxy}"} << false;
#endif
    QTest::newRow("no_proxy lets the site bypass it")
        << QByteArrayList {"http_proxy={proxy}", "no_proxy=127.0.0.1"} << false;
}

void TestHttpClient::proxyFromEnvironment()
{
    QFETCH(QByteArrayList, environment);
    QFETCH(bool, throughProxy);

    const auto ok = [](const ReceivedRequest &) { return HttpTestServer::answer("200 OK", "OK"); };
    HttpTestServer site(ok);
    HttpTestServer proxy(ok);
    QByteArrayList names;
    for (QByteArray setting : environment) {
        setting.replace("{proxy}", QByteArray("http://127.0.0.1:" + QByteArray::number(proxy.serverPort())));
        const int equals = setting.indexOf('=');
        names << setting.left(equals);
        qputenv(names.last().constData(), setting.mid(equals + 1));
    }
    const auto restore = qScopeGuard([&] {
        for (const QByteArray &name : names)
            qunsetenv(name.constData());
    });

    HttpClient client;
    QSignalSpy finished(&client, &HttpClient::finished);
    const QUrl url = site.url(QStringLiteral("/merlox/updateranking.php"));
    client.post(url, FormType, Form);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.at(0).at(1).value<HttpResult>().status, 200);

    HttpTestServer &reached = throughProxy ? proxy : site;
    QCOMPARE((throughProxy ? site : proxy).requests.size(), 0);
    QCOMPARE(reached.requests.size(), 1);
    const QByteArray target = throughProxy ? url.toEncoded() : QByteArray("/merlox/updateranking.php");
    QCOMPARE(reached.requests.first().requestLine, "POST " + target + " HTTP/1.1");
}

void TestHttpClient::abortAllReportsEveryRequest()
{
    HttpTestServer server([](const ReceivedRequest &) { return CannedReply {}; });
    HttpClient client;
    QSignalSpy finished(&client, &HttpClient::finished);
    client.post(server.url(QStringLiteral("/merlox/hide.php")), FormType, Form);
    client.post(server.url(QStringLiteral("/merlox/show.php")), FormType, Form);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 2, 10000);

    client.abortAll();
    QCOMPARE(finished.count(), 2);
    for (const QList<QVariant> &arguments : qAsConst(finished)) {
        const auto result = arguments.at(1).value<HttpResult>();
        QCOMPARE(result.status, 0);
        QCOMPARE(result.errorText, QStringLiteral("Operation canceled"));
    }
    QCOMPARE(client.inFlight(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 10000);
    QCOMPARE(finished.count(), 2);
}

void TestHttpClient::destroyedWithRequestsInFlight()
{
    HttpTestServer server([](const ReceivedRequest &) { return CannedReply {}; });
    int reported = 0;
    QObject receiver;
    {
        HttpClient client;
        connect(&client, &HttpClient::finished, &receiver, [&] { ++reported; });
        client.post(server.url(QStringLiteral("/merlox/hide.php")), FormType, Form);
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 10000);
        // Refused, not yet reported.
        client.post(QUrl(QStringLiteral("ftp://127.0.0.1/x")), FormType, Form);
    }
    // Its connections go with it, and nothing it had started calls back.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 10000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(reported, 0);
}

void TestHttpClient::destroyedFromFinishedSlot()
{
    HttpTestServer server([](const ReceivedRequest &) { return HttpTestServer::answer("200 OK", "OK"); });
    QPointer<HttpClient> client = new HttpClient;
    int reported = 0;
    QObject receiver;
    connect(client, &HttpClient::finished, &receiver, [&] {
        ++reported;
        delete client.data();
    });
    // Two refusals reported in one go, then a transfer whose end is read in
    // a socket notifier's activation.
    client->post(QUrl(QStringLiteral("ftp://127.0.0.1/a")), FormType, Form);
    client->post(QUrl(QStringLiteral("ftp://127.0.0.1/b")), FormType, Form);
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), 10000);
    QCOMPARE(reported, 1);

    client = new HttpClient;
    connect(client, &HttpClient::finished, &receiver, [&] {
        ++reported;
        delete client.data();
    });
    client->post(server.url(QStringLiteral("/merlox/hide.php")), FormType, Form);
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), 10000);
    QCOMPARE(reported, 2);

    // The slot posts again, with a result kept for later, then destroys the
    // client: what was kept goes nowhere.
    client = new HttpClient;
    connect(client, &HttpClient::finished, &receiver, [&] {
        ++reported;
        client->post(QUrl(QStringLiteral("ftp://127.0.0.1/c")), FormType, Form);
        delete client.data();
    });
    client->post(server.url(QStringLiteral("/merlox/hide.php")), FormType, Form);
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), 10000);
    QCoreApplication::processEvents();
    QCOMPARE(reported, 3);
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 10000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
