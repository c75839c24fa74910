#include "httpwording.h"

#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#ifdef Q_OS_WIN
#include <winsock2.h>
#endif

namespace {

#ifdef Q_OS_WIN
constexpr int ErrnoRefused = WSAECONNREFUSED;
constexpr int ErrnoNetworkUnreachable = WSAENETUNREACH;
constexpr int ErrnoHostUnreachable = WSAEHOSTUNREACH;
constexpr int ErrnoTimedOut = WSAETIMEDOUT;
// The keep-alive's probes went unanswered on an open connection.
constexpr int ErrnoKeepAliveFailed = WSAENETRESET;
#else
constexpr int ErrnoRefused = ECONNREFUSED;
constexpr int ErrnoNetworkUnreachable = ENETUNREACH;
constexpr int ErrnoHostUnreachable = EHOSTUNREACH;
constexpr int ErrnoTimedOut = ETIMEDOUT;
// Linux words the keep-alive's end as a time-out too.
constexpr int ErrnoKeepAliveFailed = ETIMEDOUT;
#endif

QByteArray withoutLineEnd(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

QString HttpWording::httpErrorText(int status, const QByteArray &reasonPhrase, const QUrl &url)
{
    // Qt reports no error below 400, and two of its own texts for the
    // authentication answers, which it would have answered with credentials.
    if (status < 400)
        return QStringLiteral("Unknown error");
    if (status == 401)
        return QStringLiteral("Host requires authentication");
    if (status == 407)
        return QStringLiteral("Proxy requires authentication");
    return QStringLiteral("Error transferring %1 - server replied: %2")
        .arg(url.toString(), QString::fromLatin1(reasonPhrase));
}

QByteArray HttpWording::reasonPhraseOf(const QByteArray &statusLine)
{
    const QByteArray line = withoutLineEnd(statusLine);
    const int afterVersion = line.indexOf(' ');
    if (afterVersion < 0)
        return QByteArray();
    const int afterCode = line.indexOf(' ', afterVersion + 1);
    // Qt's reading: with no space after the code, the phrase starts at the
    // line's first byte.
    return line.mid(afterCode + 1);
}

QString HttpWording::transferErrorText(int curlCode, int osErrno, const QByteArray &detail, const QUrl &url,
                                       int transferTimeoutMs, int deadConnectionMs)
{
    const QString scheme = url.scheme();
    const bool webScheme = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    const QString why
        = detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(CURLcode(curlCode))) : QString::fromUtf8(detail);

    switch (curlCode) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        if (!webScheme)
            return QStringLiteral("Protocol \"%1\" is unknown").arg(scheme);
        if (url.host().isEmpty())
            return QStringLiteral("Host %1 not found").arg(url.host());
        return QStringLiteral("Invalid URL: %1").arg(why);
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("Host %1 not found").arg(url.host());
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ErrnoRefused)
            return QStringLiteral("Connection refused");
        if (osErrno == ErrnoNetworkUnreachable)
            return QStringLiteral("Network unreachable");
        if (osErrno == ErrnoHostUnreachable)
            return QStringLiteral("Host unreachable");
        return why;
    case CURLE_OPERATION_TIMEDOUT:
        if (transferTimeoutMs > 0)
            return QStringLiteral("Operation timed out: nothing sent or received for %1 ms").arg(transferTimeoutMs);
        return why;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("Connection closed");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        if (osErrno == ErrnoTimedOut || osErrno == ErrnoKeepAliveFailed)
            return QStringLiteral("Connection lost: the site acknowledged nothing for %1 ms").arg(deadConnectionMs);
        return why;
    case CURLE_ABORTED_BY_CALLBACK:
        return QStringLiteral("Operation canceled");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return QStringLiteral("SSL handshake failed: %1").arg(why);
    default:
        return why;
    }
}

qint64 HttpWording::retryAfterSeconds(const QByteArray &value, qint64 nowSecsSinceEpoch)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bool ok = false;
        const qint64 seconds = text.toLongLong(&ok);
        return ok ? seconds : -1;
    }
    const time_t when = curl_getdate(text.constData(), nullptr);
    if (when == time_t(-1))
        return -1;
    return std::max<qint64>(qint64(when) - nowSecsSinceEpoch, 0);
}

void AnswerHead::readLine(const char *data, int length)
{
    const QByteArray line(data, length);
    if (line.startsWith("HTTP/")) {
        statusLine = withoutLineEnd(line);
        retryAfter.clear();
    } else {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare("retry-after", Qt::CaseInsensitive) == 0)
            retryAfter = line.mid(colon + 1).trimmed();
    }
}
