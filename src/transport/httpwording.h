#pragma once

// How the HTTP client reads an answer's head and words what became of a
// request as Qt's client would: pure functions, so that HttpClient only
// drives libcurl and the wording is tested by tables.
//
// The texts are Qt's so that the operator's log and the site's support read
// the same words as with the earlier Qt client; libcurl's own words come
// through only where Qt had none of its own.

#include <QByteArray>
#include <QString>

class QUrl;

namespace HttpWording {

// The text Qt's QNetworkReply::errorString() gives for an answer with this
// status and reason phrase to a request for this URL.
QString httpErrorText(int status, const QByteArray &reasonPhrase, const QUrl &url);

// The reason phrase of a status line, read as Qt's HTTP client does: all
// after the space that follows the code, or the whole line when no space
// follows it.
QByteArray reasonPhraseOf(const QByteArray &statusLine);

// What went wrong with a transfer that libcurl ended with this code.
// osErrno and detail are libcurl's CURLINFO_OS_ERRNO and error buffer;
// deadConnectionMs is how long a silent connection is kept (the text of a
// connection given up names it).
QString transferErrorText(int curlCode, int osErrno, const QByteArray &detail, const QUrl &url, int transferTimeoutMs,
                          int deadConnectionMs);

// A Retry-After value (seconds or an HTTP date) in seconds from now; -1
// when unreadable.
qint64 retryAfterSeconds(const QByteArray &value, qint64 nowSecsSinceEpoch);

} // namespace HttpWording

// What the client keeps of an answer's head, read one line at a time as
// libcurl hands them over.
struct AnswerHead
{
    // The last status line, without its line end.
    QByteArray statusLine;
    // The Retry-After header's value as sent, blanks around it removed.
    QByteArray retryAfter;

    // One line of the head, with its line end. A status line starts a new
    // head (after an interim 1xx answer) and forgets what an earlier one
    // said.
    void readLine(const char *data, int length);
};
