#pragma once

#include <QTime>

// The local time of day now, for stamping lines.
//
// Asking the C library for the local time reads the time-zone file each
// time, which costs more than the rest of a status line. The offset from UTC
// can only change at a whole second, so each thread asks for it once a
// second.
QTime localTimeNow();

// Writes "hh:mm:ss" then `msSeparator` and "zzz" (12 characters, no NUL) at
// `out`, as QTime::toString() would, without parsing a format and going
// through the calendar for each line. An invalid time is written as
// midnight.
constexpr int ClockStampSize = 12;
void writeClockStamp(char *out, const QTime &time, char msSeparator);
