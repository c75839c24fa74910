/*
 * Works out the wait before each new attempt and words the length of an outage. nextDelay() also
 * counts the failure, so call it once per failure.
 */
#include "reconnectbackoff.h"

#include <QtGlobal>

ReconnectBackoff::ReconnectBackoff(int baseMs)
    : m_baseMs(qMax(1, baseMs))
{
}

int ReconnectBackoff::nextDelay(double random)
{
    // Doubling stops at the cap, long before the shift could overflow.
    qint64 delay = m_baseMs;
    // From 1000, the sixth call reaches 32000, cut to 30000.
    for (int i = 0; i < m_failures && delay < capMs(); ++i)
        delay *= 2;
    delay = qMin<qint64>(delay, capMs());
    ++m_failures;
    const double stretch = qBound(0.0, random, 1.0) * Jitter;
    // The stretch comes after the cap: 30000 may become 33000.
    return int(delay + qRound64(double(delay) * stretch));
}

QString downtimeText(qint64 ms)
{
    if (ms < 1000)
        return QStringLiteral("moins d'une seconde");
    const qint64 s = ms / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    // 7620 s gives 2 h and 127 % 60 = 07 min.
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0'));
}
