#pragma once

#include "common/statuscodes.h"

#include <QString>
#include <QVector>

// What the site's answer to a request means for the bridge and what the
// operator is told of it. Pure functions, so that the publisher's shell only
// plays them.

// What becomes of a document whose post got this status.
enum class ReplyClass {
    // 2xx: the site has it; the next document of its page may go.
    Accepted,
    // No answer at all (network, time-out, certificate), 408, 429 and 5xx:
    // the site or the way to it is down for a while; the same document is
    // tried again after a wait.
    Retry,
    // 401, 403, 404, 407, 3xx and answers outside 2xx to 5xx: the address
    // or the account is wrong; trying again will not help until the
    // operator changes them.
    Hold,
    // 400, 413, 414, 415, 422 and the other 4xx: the site refused this
    // document for what it is; it is set aside and the next one goes.
    Refused,
};

ReplyClass classifyReply(int status);

// The site's answer as one status line: an error page per document would
// otherwise flood the log area. The console keeps the whole body.
constexpr int MaxBodyLineLength = 300;
QString bodyLine(const QString &body);

// One thing the publisher tells, in order: a status line, a new value of
// the publication indicator, or a popup request.
struct ReplyEvent
{
    enum Kind { Line, LinkStatus, Popup };
    Kind kind;
    QString text; // the line, or the popup's content
    // The indicator's value (a StatusCodes::LinkStatus), or the popup's icon
    // (a StatusCodes::PopupIcon).
    int value = 0;
    QString title; // the popup's title
};

// Everything one answer tells the operator, in order. `body` is the site's
// answer as text, `url` the requested address, `errorText` the transport's
// description of the outcome.
QVector<ReplyEvent> replyEvents(int status, const QString &body, const QString &url, const QString &errorText);

// The same events as "log:<line>", "status:<value>" and
// "popup:<icon>|<title>|<content>", for the console and for tests.
QStringList describe(const QVector<ReplyEvent> &events);

// How long to wait before trying a document again after `failures`
// failures in a row: 1 s doubling up to 60 s, spread by `jitter` (0 to 1)
// over three quarters to five quarters of that (never past 60 s), so that
// bridges cut off together do not come back together. A Retry-After of the site, in
// seconds (negative: none), is a lower bound, itself bounded to an hour.
//
// After a try that found `noConnection` at all, the doubling stops at
// NoConnectionRetryMs: such a try costs the site nothing, and a page that
// waited longer would leave the line idle that long once it is back (the
// first post taken wakes the other pages).
int retryDelayMs(int failures, int retryAfterSeconds, double jitter, bool noConnection = false);
constexpr int NoConnectionRetryMs = 2000;

// How often a page held by an answer that needs the operator is tried
// again anyway, in case the site was mended on its side.
constexpr int HeldRetryMs = 5 * 60 * 1000;
