/*
 * Works out the time of day from epoch milliseconds and a UTC offset cached per thread, and writes
 * times as fixed-width digits into the caller's buffer.
 */
#include "localclock.h"

#include <QDateTime>

#include <limits>

QTime localTimeNow()
{
    thread_local qint64 offsetSecond = std::numeric_limits<qint64>::min();
    thread_local qint64 offsetMs = 0;

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Rounds down before 1970 too: -1 ms gives second -1, where plain division would give 0.
    const qint64 second = now >= 0 ? now / 1000 : (now - 999) / 1000;
    if (second != offsetSecond) {
        offsetSecond = second;
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(second * 1000).offsetFromUtc()) * 1000;
    }
    constexpr qint64 day = 24 * 3600 * 1000;
    // The remainder keeps its sign, so a day is added: -3600000 becomes 82800000, which is 23:00.
    const qint64 local = ((now + offsetMs) % day + day) % day;
    return QTime::fromMSecsSinceStartOfDay(int(local));
}

namespace {

void writeDigits(char *out, int value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
}

} // namespace

void writeClockStamp(char *out, const QTime &time, char msSeparator)
{
    const QTime t = time.isValid() ? time : QTime(0, 0);
    writeDigits(out, t.hour(), 2);
    out[2] = ':';
    writeDigits(out + 3, t.minute(), 2);
    out[5] = ':';
    writeDigits(out + 6, t.second(), 2);
    out[8] = msSeparator;
    writeDigits(out + 9, t.msec(), 3);
}
