#pragma once

#include <QTime>

// The local time of day now, for stamping lines.
//
// Asking the C library for the local time reads the time-zone file each
// time, which costs more than the rest of a status line. The offset from UTC
// can only change at a whole second, so each thread asks for it once a
// second.
QTime localTimeNow();
