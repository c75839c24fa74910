#include "httpclient.h"

#include "httpwording.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>

#ifdef Q_OS_WIN
#include <winsock2.h>
// Windows 10's own numbers of two options mingw-w64's headers lack: the
// keep-alive's probes, and the longest time sent bytes may wait for their
// acknowledgement (seconds), Windows' twin of TCP_USER_TIMEOUT.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#ifndef MERLOX_VERSION
#define MERLOX_VERSION "0"
#endif

namespace {

// Qt's client opens at most six connections to one host; a burst of
// documents should not open more than that either.
constexpr long MaxConnectionsPerHost = 6;

const char UserAgent[] = "merloxcloud/" MERLOX_VERSION;

bool initialiseLibcurl()
{
    // Once per process, before any handle; never undone, since other
    // clients may be made until the process ends.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

CURLM *multiOf(void *multi)
{
    return static_cast<CURLM *>(multi);
}

// The bundle file libcurl reads the authorities from when told nothing,
// empty when it was built without one.
QByteArray defaultCaBundle()
{
#if LIBCURL_VERSION_NUM >= 0x075400
    CURL *easy = curl_easy_init();
    char *path = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &path);
    QByteArray bundle(path);
    curl_easy_cleanup(easy);
    return bundle;
#else
    return QByteArray();
#endif
}

bool isReadableFile(const QByteArray &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(QFile::decodeName(path));
    return info.isFile() && info.isReadable();
}

} // namespace

struct HttpClient::Transfer
{
    HttpClient *client = nullptr;
    quint64 id = 0;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    QUrl url;
    // libcurl reads the body from here until the transfer is done.
    QByteArray body;
    QByteArray received;
    AnswerHead head;
    bool truncated = false;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    qint64 lastProgressMs = 0;
    int timeoutMs = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer()
    {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

struct HttpClient::Callbacks
{
    static int socket(CURL *, curl_socket_t socket, int what, void *client, void *)
    {
        static_cast<HttpClient *>(client)->watchSocket(qintptr(socket), what);
        return 0;
    }

    static int timer(CURLM *, long timeoutMs, void *client)
    {
        // libcurl must not be re-entered from here: the timer only arms the
        // event loop's timer, whose expiry drives libcurl.
        auto *self = static_cast<HttpClient *>(client);
        if (timeoutMs < 0)
            self->m_curlTimer.stop();
        else
            self->m_curlTimer.start(int(std::min<long>(timeoutMs, INT_MAX)), Qt::PreciseTimer, self);
        return 0;
    }

    static size_t write(char *data, size_t size, size_t count, void *userData)
    {
        auto *transfer = static_cast<Transfer *>(userData);
        const size_t length = size * count;
        const size_t room = size_t(MaxBodyBytes - transfer->received.size());
        if (length > room) {
            transfer->received.append(data, int(room));
            transfer->truncated = true;
            // Ends the transfer with CURLE_WRITE_ERROR.
            return 0;
        }
        transfer->received.append(data, int(length));
        return length;
    }

    static size_t header(char *data, size_t size, size_t count, void *userData)
    {
        auto *transfer = static_cast<Transfer *>(userData);
        const size_t length = size * count;
        transfer->head.readLine(data, int(length));
        return length;
    }

    static int socketOptions(void *, curl_socket_t socket, curlsocktype purpose)
    {
        // libcurl sets the keep-alive's idle time and interval itself, not
        // the number of probes, nor any bound on the time sent bytes may wait
        // for their acknowledgement: the system retransmits those for about a
        // quarter of an hour. Where it lacks either option, the keep-alive
        // alone still ends a connection idle on a dead line.
        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKOPT_OK;
#if defined(TCP_KEEPCNT)
        const int probes = KeepAliveProbes;
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char *>(&probes), sizeof probes);
#endif
#if defined(TCP_USER_TIMEOUT)
        const unsigned int unacknowledgedMs = DeadConnectionMs;
        setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, reinterpret_cast<const char *>(&unacknowledgedMs),
                   sizeof unacknowledgedMs);
#elif defined(TCP_MAXRT)
        const DWORD unacknowledgedS = (DeadConnectionMs + 999) / 1000;
        setsockopt(socket, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char *>(&unacknowledgedS),
                   sizeof unacknowledgedS);
#endif
        Q_UNUSED(socket)
        return CURL_SOCKOPT_OK;
    }

    static int progress(void *userData, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow)
    {
        auto *transfer = static_cast<Transfer *>(userData);
        if (downNow != transfer->lastDown || upNow != transfer->lastUp) {
            transfer->lastDown = downNow;
            transfer->lastUp = upNow;
            transfer->lastProgressMs = transfer->client->m_clock.elapsed();
        }
        return 0;
    }
};

HttpClient::HttpClient(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<HttpResult>();
    initialiseLibcurl();
    m_clock.start();

    CURLM *multi = curl_multi_init();
    m_multi = multi;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Callbacks::socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Callbacks::timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, MaxConnectionsPerHost);

    // The system's authorities come as a bundle file and as a folder of
    // hashed links to the same certificates. libcurl keeps the parsed bundle
    // for every later connection of this client, but only when no folder is
    // set: with Debian's defaults it parses the whole bundle again for each
    // new connection to the site, tens of ms of CPU each (a post on each page
    // at start, and again after every drop of the venue's uplink). The
    // folder is left out when there is a bundle to read.
    m_bundleOnly = isReadableFile(defaultCaBundle());
}

HttpClient::~HttpClient()
{
    // libcurl may still call the socket function while it lets go of the
    // transfers and the connection cache: every member stays valid until the
    // multi handle is gone.
    for (auto &entry : m_transfers)
        curl_multi_remove_handle(multiOf(m_multi), entry.second->easy);
    m_transfers.clear();
    curl_multi_cleanup(multiOf(m_multi));

    // The client may be destroyed from a slot of finished() that a notifier's
    // activation led to: that notifier must outlive its own signal.
    for (auto &entry : m_sockets) {
        for (QSocketNotifier *notifier : {entry.second.read, entry.second.write}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        }
    }
}

quint64 HttpClient::post(const QUrl &url, const QByteArray &contentType, const QByteArray &body)
{
    auto transfer = std::make_unique<Transfer>();
    Transfer *t = transfer.get();
    t->client = this;
    const quint64 id = ++m_lastId;
    t->id = id;
    t->url = url;
    t->body = body;
    t->timeoutMs = m_transferTimeoutMs;
    t->lastProgressMs = m_clock.elapsed();
    m_transfers.emplace(t->id, std::move(transfer));

    // libcurl would take a URL without scheme for http, one without host for
    // a host named after the path's first segment, and speaks many protocols
    // besides: only what Qt's client took goes through.
    const QString scheme = url.scheme();
    int refusal = CURLE_OK;
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        refusal = CURLE_UNSUPPORTED_PROTOCOL;
    else if (!url.isValid() || url.host().isEmpty())
        refusal = CURLE_URL_MALFORMAT;
    if (refusal != CURLE_OK) {
        conclude(t, refusal);
        m_deliveryTimer.start(0, this);
        return id;
    }

    setUpHandle(t, contentType);
    curl_multi_add_handle(multiOf(m_multi), t->easy);
    // Adding only arms libcurl's timer at 0 ms; running it now writes the
    // request on a kept connection, or starts a new one. What ends here is
    // reported from the event loop, once the caller has the id.
    runTimeouts();
    if (!m_concluded.empty())
        m_deliveryTimer.start(0, this);
    armStallCheck();
    return id;
}

void HttpClient::setUpHandle(Transfer *t, const QByteArray &contentType) const
{
    t->easy = curl_easy_init();
    CURL *easy = t->easy;

    // The account travels in the form body only; a fragment is never sent.
    const QByteArray target = t->url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment).toEncoded();
    t->headers = curl_slist_append(t->headers, QByteArray("Content-Type: " + contentType).constData());
    // Without this, libcurl waits for the site's consent before sending a
    // body over 1 KB: one more round trip per post.
    t->headers = curl_slist_append(t->headers, "Expect:");

    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.constData());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgent);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, long(KeepAliveIdleS));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, long(KeepAliveIntervalS));
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Callbacks::socketOptions);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Windows' TLS (Schannel) asks a certificate's revocation server too; at a
    // venue behind a captive portal or a filtering uplink that server cannot be
    // reached, and posting must not stop for it. A certificate that is revoked,
    // expired, for another name or from an unknown authority still fails. The
    // other TLS backends ignore the option.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!m_caBundle.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_caBundle.constData());
    if (m_bundleOnly)
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Callbacks::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Callbacks::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Callbacks::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

void HttpClient::abortAll()
{
    while (!m_transfers.empty())
        conclude(m_transfers.begin()->second.get(), CURLE_ABORTED_BY_CALLBACK);
    m_stallTimer.stop();
    deliverConcluded();
}

int HttpClient::inFlight() const
{
    return int(m_transfers.size() + m_concluded.size());
}

int HttpClient::transferTimeout() const
{
    return m_transferTimeoutMs;
}

void HttpClient::setTransferTimeout(int ms)
{
    m_transferTimeoutMs = std::max(ms, 0);
}

void HttpClient::setCaBundleForTests(const QString &pemFile)
{
    m_caBundle = QFile::encodeName(pemFile);
    m_bundleOnly = isReadableFile(m_caBundle);
}

void HttpClient::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_curlTimer.timerId()) {
        runTimeouts();
        deliverConcluded();
    } else if (event->timerId() == m_deliveryTimer.timerId()) {
        m_deliveryTimer.stop();
        deliverConcluded();
    } else if (event->timerId() == m_stallTimer.timerId()) {
        m_stallTimer.stop();
        checkStalled();
    } else {
        QObject::timerEvent(event);
    }
}

void HttpClient::watchSocket(qintptr socket, int what)
{
    if (what == CURL_POLL_REMOVE) {
        const auto found = m_sockets.find(socket);
        if (found == m_sockets.end())
            return;
        // libcurl may drop a socket while Qt is inside that socket's
        // notifier: disabled at once, deleted once Qt is done with it.
        for (QSocketNotifier *notifier : {found->second.read, found->second.write}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        }
        m_sockets.erase(found);
        return;
    }

    SocketWatch &watch = m_sockets[socket];
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    // Not children of the client, so that destroying the client from a slot
    // of finished() never deletes a notifier inside its own activation.
    if (wantRead && !watch.read) {
        watch.read = new QSocketNotifier(socket, QSocketNotifier::Read);
        connect(watch.read, &QSocketNotifier::activated, this,
                [this, socket] { socketReady(socket, CURL_CSELECT_IN); });
    }
    if (wantWrite && !watch.write) {
        watch.write = new QSocketNotifier(socket, QSocketNotifier::Write);
        connect(watch.write, &QSocketNotifier::activated, this,
                [this, socket] { socketReady(socket, CURL_CSELECT_OUT); });
    }
    if (watch.read)
        watch.read->setEnabled(wantRead);
    if (watch.write)
        watch.write->setEnabled(wantWrite);
}

void HttpClient::socketReady(qintptr socket, int direction)
{
    int running = 0;
    curl_multi_socket_action(multiOf(m_multi), curl_socket_t(socket), direction, &running);
    concludeFinished();
    deliverConcluded();
}

void HttpClient::runTimeouts()
{
    // After a run for time-outs libcurl tells its next one again, if any.
    m_curlTimer.stop();
    int running = 0;
    curl_multi_socket_action(multiOf(m_multi), CURL_SOCKET_TIMEOUT, 0, &running);
    concludeFinished();
}

void HttpClient::concludeFinished()
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multiOf(m_multi), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Transfer *transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&transfer));
        // The message is gone once its handle is removed: its code first.
        const CURLcode code = message->data.result;
        conclude(transfer, code);
    }
}

void HttpClient::armStallCheck()
{
    qint64 earliest = -1;
    for (const auto &entry : m_transfers) {
        const Transfer &transfer = *entry.second;
        if (transfer.timeoutMs <= 0)
            continue;
        const qint64 deadline = transfer.lastProgressMs + transfer.timeoutMs;
        if (earliest < 0 || deadline < earliest)
            earliest = deadline;
    }
    if (earliest < 0) {
        m_stallTimer.stop();
        return;
    }
    // Progress only moves deadlines later: a check that comes early finds
    // nothing to end and re-arms for the new earliest one.
    const qint64 wait = std::max<qint64>(earliest - m_clock.elapsed(), 0);
    m_stallTimer.start(int(std::min<qint64>(wait, INT_MAX)), Qt::PreciseTimer, this);
}

void HttpClient::checkStalled()
{
    const qint64 now = m_clock.elapsed();
    for (auto it = m_transfers.begin(); it != m_transfers.end();) {
        Transfer *transfer = it->second.get();
        ++it;
        if (transfer->timeoutMs > 0 && now - transfer->lastProgressMs >= transfer->timeoutMs)
            conclude(transfer, CURLE_OPERATION_TIMEDOUT);
    }
    armStallCheck();
    deliverConcluded();
}

void HttpClient::conclude(Transfer *transfer, int curlCode)
{
    const quint64 id = transfer->id;
    CURL *easy = transfer->easy;
    HttpResult result;
    result.url = transfer->url;
    result.curlCode = curlCode;

    // A request refused before libcurl saw it has no handle.
    long status = 0;
    long osErrno = 0;
    if (easy) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    }
    result.status = int(status);
    result.body = std::move(transfer->received);
    result.bodyTruncated = transfer->truncated;
    if (curlCode == CURLE_COULDNT_RESOLVE_HOST || curlCode == CURLE_COULDNT_RESOLVE_PROXY
        || curlCode == CURLE_COULDNT_CONNECT) {
        result.noConnection = true;
    } else if (curlCode == CURLE_OPERATION_TIMEDOUT) {
        // A line that swallows packets leaves the connection's opening
        // unanswered until the time-out, with no byte of the request sent.
        result.noConnection = transfer->lastUp == 0 && transfer->lastDown == 0;
    }
    if (status != 0) {
        result.reasonPhrase = HttpWording::reasonPhraseOf(transfer->head.statusLine);
        result.retryAfter = transfer->head.retryAfter;
        if (!result.retryAfter.isEmpty())
            result.retryAfterSeconds
                = HttpWording::retryAfterSeconds(result.retryAfter, QDateTime::currentSecsSinceEpoch());
    }

    if (curlCode == CURLE_OK)
        result.errorText = HttpWording::httpErrorText(result.status, result.reasonPhrase, result.url);
    else if (transfer->truncated)
        result.errorText = QStringLiteral("Reply body larger than %1 bytes: the rest was not read").arg(MaxBodyBytes);
    else
        result.errorText = HttpWording::transferErrorText(curlCode, int(osErrno), QByteArray(transfer->errorBuffer),
                                                          transfer->url, transfer->timeoutMs, DeadConnectionMs);

    // Removing from outside libcurl's callbacks: everything that concludes
    // runs from the event loop or the caller, after libcurl has returned.
    if (easy)
        curl_multi_remove_handle(multiOf(m_multi), easy);
    m_transfers.erase(id);
    m_concluded.emplace_back(id, std::move(result));
}

void HttpClient::deliverConcluded()
{
    // A slot may post again, and what its post() ends joins the queue: only
    // what had ended before this began goes now, the rest on the next pass of
    // the event loop, so that a slot that posts each time cannot hold the
    // loop. A slot may also destroy the client: the results after that go
    // nowhere.
    const QPointer<HttpClient> alive(this);
    for (size_t due = m_concluded.size(); due > 0 && !m_concluded.empty(); --due) {
        const std::pair<quint64, HttpResult> entry = std::move(m_concluded.front());
        m_concluded.pop_front();
        emit finished(entry.first, entry.second);
        if (!alive)
            return;
    }
    if (!m_concluded.empty())
        m_deliveryTimer.start(0, this);
}

QString HttpClient::httpErrorText(int status, const QByteArray &reasonPhrase, const QUrl &url)
{
    return HttpWording::httpErrorText(status, reasonPhrase, url);
}

QByteArray HttpClient::reasonPhraseOf(const QByteArray &statusLine)
{
    return HttpWording::reasonPhraseOf(statusLine);
}

QString HttpClient::transferErrorText(int curlCode, int osErrno, const QByteArray &detail, const QUrl &url,
                                      int transferTimeoutMs)
{
    return HttpWording::transferErrorText(curlCode, osErrno, detail, url, transferTimeoutMs, DeadConnectionMs);
}

qint64 HttpClient::retryAfterSeconds(const QByteArray &value, qint64 nowSecsSinceEpoch)
{
    return HttpWording::retryAfterSeconds(value, nowSecsSinceEpoch);
}
