#include "localclock.h"

#include <QDateTime>

#include <limits>

QTime localTimeNow()
{
    thread_local qint64 offsetSecond = std::numeric_limits<qint64>::min();
    thread_local qint64 offsetMs = 0;

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = now >= 0 ? now / 1000 : (now - 999) / 1000;
    if (second != offsetSecond) {
        offsetSecond = second;
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(second * 1000).offsetFromUtc()) * 1000;
    }
    constexpr qint64 day = 24 * 3600 * 1000;
    const qint64 local = ((now + offsetMs) % day + day) % day;
    return QTime::fromMSecsSinceStartOfDay(int(local));
}
