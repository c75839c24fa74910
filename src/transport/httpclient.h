#pragma once

// HTTP POSTs through libcurl's multi interface, driven by the Qt event loop
// of the thread the client lives in.
//
// Why not QNetworkAccessManager: Qt's HTTP client writes a request's head and
// its body in separate writes and never sets TCP_NODELAY on its sockets. The
// body then waits in the kernel for the acknowledgement of the head, which the
// site delays by ~40 ms because it has nothing to answer yet, so every post
// took ~40 ms however fast the site was (over HTTP/2 too). libcurl hands the
// whole request to the socket at once, with TCP_NODELAY on.
//
// How it is driven: libcurl tells through its socket callback which sockets it
// wants to read or write; each gets a QSocketNotifier per direction, whose
// activation runs curl_multi_socket_action for that socket. Its timer callback
// arms one single-shot timer, whose expiry runs the same for time-outs. After
// each run the finished transfers are read with curl_multi_info_read and
// reported through finished(). Nothing blocks and no thread is started,
// except libcurl's own for name resolution.
//
// post() drives libcurl itself once the request is added, so that on a kept
// connection the request is written before post() returns, not one pass of
// the event loop later: in a burst that pass sat between every answer and
// the next request. Whatever ends within post() (a refused URL, a refused
// connection, another transfer whose time came) is kept and reported from
// the event loop, so that the caller always has the id first. Results are
// reported once each, in the order their transfers ended.
//
// What each request does:
// - POST with the body as given, in one go, with Content-Type as given and no
//   "Expect: 100-continue" round trip; libcurl adds Host, Accept,
//   Content-Length and the User-Agent "merloxcloud/<version>".
// - Redirects are answers, never followed: following one could carry the
//   account to another host.
// - http and https only. Certificates are checked against the system's store
//   (libcurl's default bundle); a certificate that fails ends the request
//   before anything is sent, without HTTP status.
// - HTTP/2 when the site offers it over TLS, HTTP/1.1 otherwise. Connections
//   are kept in the client's connection cache and reused by later requests to
//   the same site, at most six at a time to one host, like Qt's client.
// - Proxies come from the environment, as libcurl reads it: http_proxy (lower
//   case only: a CGI-controlled HTTP_PROXY must not redirect traffic; under
//   Windows a variable's name has no case, and HTTP_PROXY is http_proxy),
//   HTTPS_PROXY or https_proxy, ALL_PROXY or all_proxy, and NO_PROXY or
//   no_proxy for the hosts that bypass them. The user name and password of a
//   URL are never sent: the site's account goes in the form body only.
// - A request with no byte sent or received for transferTimeout() ms (30 s by
//   default), from its start, DNS and connecting included, is given up.
// - A connection whose other end stops acknowledging is given up after about
//   DeadConnectionMs, whether a request's bytes wait for their
//   acknowledgement or the whole request was taken and its answer is
//   awaited. The kernel checks an idle connection with keep-alive probes,
//   which the site's kernel answers however long its application takes: a
//   slow site keeps its connection, a line that went down (the venue's
//   uplink, a site that lost its connections) is noticed within seconds
//   instead of at the transfer's time-out.
// - An answer's body is read whole, up to MaxBodyBytes: a site that sends more
//   is cut off there, so that it cannot make the client hold memory without
//   bound.

#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

class QSocketNotifier;

// The outcome of one request.
struct HttpResult
{
    // The answer's HTTP status; 0 when no answer arrived: no connection,
    // unknown host, certificate refused, time-out before the answer's head,
    // a URL the client cannot use.
    int status = 0;
    // The answer's body as far as it arrived (all of it, unless curlCode
    // says otherwise).
    QByteArray body;
    // The URL as requested: redirects are not followed.
    QUrl url;
    // For an answer: the text Qt's QNetworkReply::errorString() gives for the
    // same answer ("Unknown error" below 400). Without an answer, or when it
    // was cut short: what went wrong.
    QString errorText;
    // The reason phrase of the status line, as Qt reads it.
    QByteArray reasonPhrase;
    // The Retry-After header as sent, and in seconds from now (-1 when absent
    // or unreadable, 0 for a date in the past).
    QByteArray retryAfter;
    qint64 retryAfterSeconds = -1;
    // libcurl's result code: 0 when the whole answer arrived. With a status,
    // a non-zero code means the answer was cut short (time-out, connection
    // closed, body over the cap).
    int curlCode = 0;
    bool bodyTruncated = false;
    // No connection could be made (host not found, connection refused or
    // unreachable, or the time-out with no byte of the request sent):
    // nothing of the request reached the site.
    bool noConnection = false;
};
Q_DECLARE_METATYPE(HttpResult)

class HttpClient : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultTransferTimeoutMs = 30000;
    static constexpr int MaxBodyBytes = 1024 * 1024;
    // An idle connection is probed after KeepAliveIdleS seconds without a
    // byte from the site, then every KeepAliveIntervalS; it is given up
    // once the site's machine has acknowledged nothing for DeadConnectionMs
    // (or after KeepAliveProbes probes unanswered, where the system has no
    // limit on unacknowledged time).
    static constexpr int KeepAliveIdleS = 2;
    static constexpr int KeepAliveIntervalS = 1;
    static constexpr int KeepAliveProbes = 4;
    static constexpr int DeadConnectionMs = 6000;

    explicit HttpClient(QObject *parent = nullptr);
    // Requests still in flight are dropped without finished().
    ~HttpClient() override;

    // Starts a POST and returns its id, never 0. The request goes out within
    // this call where its connection is ready. finished() reports it later,
    // never from within this call.
    quint64 post(const QUrl &url, const QByteArray &contentType, const QByteArray &body);
    // Ends every request in flight; each is reported with status 0 and the
    // text "Operation canceled", as Qt's abort() does. Results that had come
    // before are reported first.
    void abortAll();
    // Requests not yet reported through finished().
    int inFlight() const;

    // Applies to requests started afterwards; 0 waits for ever.
    int transferTimeout() const;
    void setTransferTimeout(int ms);

    // Trusts the certificates of this PEM file instead of the system's store,
    // for requests started afterwards. Only for the test suite's throw-away
    // authority: the program never calls it.
    void setCaBundleForTests(const QString &pemFile);

    // How results are worded, as HttpWording words them (httpwording.h).
    static QString httpErrorText(int status, const QByteArray &reasonPhrase, const QUrl &url);
    static QByteArray reasonPhraseOf(const QByteArray &statusLine);
    static QString transferErrorText(int curlCode, int osErrno, const QByteArray &detail, const QUrl &url,
                                     int transferTimeoutMs);
    static qint64 retryAfterSeconds(const QByteArray &value, qint64 nowSecsSinceEpoch);

signals:
    void finished(quint64 id, const HttpResult &result);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    struct Transfer;
    // libcurl's callbacks, kept out of this header with libcurl's types.
    struct Callbacks;
    struct SocketWatch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    // Every option of a request's handle, set once per post: the request
    // leaves from post() still, and nothing is allocated beyond the handle
    // and its header list.
    void setUpHandle(Transfer *t, const QByteArray &contentType) const;
    void watchSocket(qintptr socket, int what);
    void socketReady(qintptr socket, int direction);
    void runTimeouts();
    void concludeFinished();
    void checkStalled();
    void armStallCheck();
    void conclude(Transfer *transfer, int curlCode);
    void deliverConcluded();

    void *m_multi = nullptr;
    std::map<quint64, std::unique_ptr<Transfer>> m_transfers;
    // Ended, not yet reported, in the order they ended.
    std::deque<std::pair<quint64, HttpResult>> m_concluded;
    std::unordered_map<qintptr, SocketWatch> m_sockets;
    QBasicTimer m_curlTimer;
    QBasicTimer m_stallTimer;
    // Reports from the event loop what ended within post().
    QBasicTimer m_deliveryTimer;
    QElapsedTimer m_clock;
    quint64 m_lastId = 0;
    int m_transferTimeoutMs = DefaultTransferTimeoutMs;
    QByteArray m_caBundle;
    // Whether the authorities come from a bundle file only, without the
    // folder of hashed links (see the constructor).
    bool m_bundleOnly = false;
};
