#include "outagereport.h"

#include <algorithm>

namespace {

ReplyEvent line(const QString &text)
{
    return {ReplyEvent::Line, text, 0, {}};
}

} // namespace

QVector<ReplyEvent> OutageReport::notTaken(const HttpResult &result)
{
    if (!m_outage) {
        m_outage = true;
        m_draining = false;
        m_sentSinceRecovery = 0;
        m_toldKinds.clear();
        m_popupShown = false;
    }
    // Told once per outage and kind of answer; the documents behind it wait.
    const QString kind = result.status == 0 ? QStringLiteral("0 ") + result.errorText : QString::number(result.status);
    if (m_toldKinds.contains(kind))
        return {};
    m_toldKinds.insert(kind);
    return popupOnce(
        replyEvents(result.status, QString::fromUtf8(result.body), result.url.toDisplayString(), result.errorText),
        !m_popupShown);
}

QVector<ReplyEvent> OutageReport::taken(QVector<ReplyEvent> answer, bool pagesFailing, bool nothingWaits)
{
    // While another page still fails, its documents wait: the tick would
    // tell the operator otherwise.
    if (pagesFailing)
        answer.erase(std::remove_if(answer.begin(), answer.end(),
                                    [](const ReplyEvent &e) { return e.kind == ReplyEvent::LinkStatus; }),
                     answer.end());
    // Pages come back one by one: what a page delivers while another still
    // fails has waited too.
    if (m_outage || m_draining)
        ++m_sentSinceRecovery;

    QVector<ReplyEvent> told;
    if (!(m_outage && pagesFailing)) {
        if (m_outage) {
            m_outage = false;
            m_draining = true;
            told.append(line(QStringLiteral("Le site web MERLOX répond de nouveau.")));
        }
        if (m_draining && nothingWaits) {
            m_draining = false;
            told.append(line(QStringLiteral("%1 document(s) en attente publié(s).").arg(m_sentSinceRecovery)));
        }
    }
    // Told after the outage's end, as the operator reads them; most answers
    // end no outage and go as they are, without a copy.
    answer = popupOnce(std::move(answer), true);
    if (told.isEmpty())
        return answer;
    return told + answer;
}

void OutageReport::tellAgain()
{
    m_toldKinds.clear();
    m_popupShown = false;
}

void OutageReport::givenUp()
{
    if (m_outage) {
        m_outage = false;
        m_draining = false;
    }
}

QVector<ReplyEvent> OutageReport::popupOnce(QVector<ReplyEvent> events, bool allowed)
{
    const auto isPopup = [](const ReplyEvent &e) { return e.kind == ReplyEvent::Popup; };
    if (!allowed)
        events.erase(std::remove_if(events.begin(), events.end(), isPopup), events.end());
    else if (std::any_of(events.begin(), events.end(), isPopup))
        m_popupShown = true;
    return events;
}
