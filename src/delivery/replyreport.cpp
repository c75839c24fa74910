#include "replyreport.h"

#include <QStringList>

#include <algorithm>

using StatusCodes::LinkStatus;
using StatusCodes::PopupIcon;

ReplyClass classifyReply(int status)
{
    if (status >= 200 && status < 300)
        return ReplyClass::Accepted;
    if (status == 0 || status == 408 || status == 429 || (status >= 500 && status < 600))
        return ReplyClass::Retry;
    if (status == 401 || status == 403 || status == 404 || status == 407)
        return ReplyClass::Hold;
    if (status >= 400 && status < 500)
        return ReplyClass::Refused;
    return ReplyClass::Hold;
}

QString bodyLine(const QString &body)
{
    QString text = body.left(MaxBodyLineLength + 1);
    for (QChar &c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    if (body.size() > MaxBodyLineLength) {
        text.truncate(MaxBodyLineLength);
        text += QChar(0x2026);
    }
    return text;
}

QVector<ReplyEvent> replyEvents(int status, const QString &body, const QString &url, const QString &errorText)
{
    QVector<ReplyEvent> events;
    const auto line = [&](const QString &text) { events.append({ReplyEvent::Line, text, 0, {}}); };
    const auto linkStatus = [&](LinkStatus value) { events.append({ReplyEvent::LinkStatus, {}, int(value), {}}); };
    const auto popup = [&](PopupIcon icon, const QString &title, const QString &content) {
        events.append({ReplyEvent::Popup, content, int(icon), title});
    };

    if (!body.isEmpty())
        line(bodyLine(body));

    switch (status) {
    case 0:
        line(QStringLiteral("Les données n'ont pas été postées. Impossible de sortir sur internet."));
        // Without the transport's own words a time-out or a certificate
        // the system does not trust would read as a missing connection.
        line(QStringLiteral("Erreur réseau: %1").arg(errorText));
        linkStatus(LinkStatus::Failed);
        popup(
            PopupIcon::Error, QStringLiteral("Problème réseau"),
            QStringLiteral("Impossible de sortir sur internet. Vérifiez que cet ordinateur est connecté à internet."));
        break;
    case 401:
        linkStatus(LinkStatus::Refused);
        line(QStringLiteral("Mauvais identifiants."));
        popup(PopupIcon::Warning, QStringLiteral("Problème identifiants"),
              QStringLiteral("Vous n'êtes pas autorisés à poster sous cet identifiant ou le mot de passe n'est pas "
                             "valide."));
        break;
    case 404:
        linkStatus(LinkStatus::Refused);
        line(QStringLiteral("Impossible de trouver l'URL %0").arg(url));
        popup(PopupIcon::Warning, QStringLiteral("Adresse introuvable"), url);
        break;
    case 200:
        linkStatus(LinkStatus::Published);
        line(QStringLiteral("Réponse du site web MERLOX: OK"));
        break;
    default:
        // Only an answer that took the request earns the tick: an error page
        // of the site or of a proxy on the way is no publication.
        linkStatus(classifyReply(status) == ReplyClass::Accepted ? LinkStatus::Published : LinkStatus::Refused);
        line(QStringLiteral("Réponse du site web MERLOX: %0:%1").arg(QString::number(status), errorText));
        break;
    }
    return events;
}

QStringList describe(const QVector<ReplyEvent> &events)
{
    QStringList out;
    for (const ReplyEvent &e : events) {
        switch (e.kind) {
        case ReplyEvent::Line:
            out << QStringLiteral("log:") + e.text;
            break;
        case ReplyEvent::LinkStatus:
            out << QStringLiteral("status:") + QString::number(e.value);
            break;
        case ReplyEvent::Popup:
            out << QStringLiteral("popup:%1|%2|%3").arg(QString::number(e.value), e.title, e.text);
            break;
        }
    }
    return out;
}

int retryDelayMs(int failures, int retryAfterSeconds, double jitter, bool noConnection)
{
    const int doublings = std::clamp(failures - 1, 0, 6);
    const qint64 ceiling = noConnection ? NoConnectionRetryMs : 60000;
    const qint64 base = qMin<qint64>(ceiling, qint64(1000) << doublings);
    qint64 delay = qMin<qint64>(60000, qint64(double(base) * (0.75 + 0.5 * std::clamp(jitter, 0.0, 1.0))));
    if (retryAfterSeconds >= 0)
        delay = qMax<qint64>(delay, qint64(qMin(retryAfterSeconds, 3600)) * 1000);
    return int(delay);
}
