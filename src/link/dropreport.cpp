/*
 * Counts dropped frames and words the line that reports them. Noting a drop only counts it and
 * says whether a line is due. The caller then fetches the line with take(), at once or after
 * msUntilDue(), and that call starts the next interval.
 */
#include "dropreport.h"

#include <QStringList>

bool DropReport::noteUnreadable(qint64 nowMs)
{
    ++m_unreadable;
    return note(nowMs);
}

bool DropReport::noteOversized(qint64 nowMs)
{
    ++m_oversized;
    return note(nowMs);
}

bool DropReport::note(qint64 nowMs)
{
    return msUntilDue(nowMs) == 0;
}

qint64 DropReport::msUntilDue(qint64 nowMs) const
{
    // Before the first line m_lastTold holds no real time.
    if (!m_toldOnce)
        return 0;
    // Told at 5000 and asked at 5300, 700 ms remain; from 6000 on, 0.
    return qMax<qint64>(0, m_lastTold + IntervalMs - nowMs);
}

QString DropReport::take(qint64 nowMs)
{
    const QString line = text(m_unreadable, m_oversized);
    m_unreadable = 0;
    m_oversized = 0;
    m_lastTold = nowMs;
    m_toldOnce = true;
    return line;
}

QString DropReport::text(int unreadable, int oversized)
{
    QStringList parts;
    if (unreadable > 0)
        parts << QStringLiteral("%1 %2")
                     .arg(unreadable)
                     .arg(unreadable > 1 ? QStringLiteral("illisibles") : QStringLiteral("illisible"));
    if (oversized > 0)
        parts << QStringLiteral("%1 %2").arg(oversized).arg(oversized > 1 ? QStringLiteral("trop longs")
                                                                          : QStringLiteral("trop long"));
    // One of each kind gives the plural heading over two singular parts.
    const bool several = unreadable + oversized > 1;
    return (several ? QStringLiteral("Documents MERLOX ignorés: ") : QStringLiteral("Document MERLOX ignoré: "))
        + parts.join(QStringLiteral(", "));
}
