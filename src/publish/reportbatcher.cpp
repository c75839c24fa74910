/*
 * Turns the publisher's single signals into batches: each slot runs inside the emitting call, adds
 * to the pending batch and asks for a flush. The flush sends the batch and restarts the clock that
 * spaces the next one. One flag keeps a single request outstanding, be it a posted call or the
 * timer.
 */
#include "reportbatcher.h"

#include "common/localclock.h"
#include "publisher.h"

#include <QMetaObject>
#include <QTimerEvent>

#include <utility>

ReportBatcher::ReportBatcher(Publisher *publisher)
    : QObject(publisher)
{
    qRegisterMetaType<ReportBatch>();
    // Direct: each report joins the batch in the publisher's thread, as it is
    // told.
    connect(
        publisher, &Publisher::log, this,
        [this](const QString &line) {
            m_batch.addLine(localTimeNow(), line);
            flushSoon();
        },
        Qt::DirectConnection);
    connect(
        publisher, &Publisher::logError, this,
        [this](int icon, const QString &title, const QString &content) {
            m_batch.addPopup(icon, title, content);
            flushSoon();
        },
        Qt::DirectConnection);
    connect(
        publisher, &Publisher::linkStatusChanged, this,
        [this](int linkStatus) {
            m_batch.addLinkStatus(linkStatus);
            flushSoon();
        },
        Qt::DirectConnection);
    connect(
        publisher, &Publisher::waitingCountChanged, this,
        [this](int waitingCount) {
            m_batch.setWaitingCount(waitingCount);
            flushSoon();
        },
        Qt::DirectConnection);
    connect(
        publisher, &Publisher::accountNeeded, this,
        [this] {
            m_batch.addAccountNeeded();
            flushSoon();
        },
        Qt::DirectConnection);
}

ReportBatcher::~ReportBatcher()
{
    // What waited for the interval still goes, as the publisher stops.
    flush();
}

void ReportBatcher::flushSoon()
{
    if (m_flushPosted)
        return;
    m_flushPosted = true;
    // Before the first batch the clock is invalid and counts as a full interval, so that batch is
    // posted without a wait. With 30 ms elapsed, the timer runs for the remaining 70.
    const qint64 since = m_sinceFlush.isValid() ? m_sinceFlush.elapsed() : qint64(MinIntervalMs);
    if (since < MinIntervalMs) {
        m_flushTimer.start(int(MinIntervalMs - since), this);
        return;
    }
    // Posted events of a turn do not include those posted during it.
    QMetaObject::invokeMethod(this, &ReportBatcher::flush, Qt::QueuedConnection);
}

void ReportBatcher::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_flushTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // A QBasicTimer repeats until it is stopped.
    m_flushTimer.stop();
    flush();
}

void ReportBatcher::flush()
{
    // Cleared even when the batch is empty; left set, it would keep later reports from asking for
    // a flush.
    m_flushPosted = false;
    if (m_batch.isEmpty())
        return;
    m_sinceFlush.start();
    // Emptied before the signal, so that a report told by a directly connected slot starts the
    // next batch.
    const ReportBatch batch = std::exchange(m_batch, ReportBatch());
    emit reported(batch);
}
