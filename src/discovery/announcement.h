#pragma once

#include <QByteArray>
#include <QString>

// The scoring server's UDP announcement: comma-separated text, read up to the
// first NUL byte as UTF-8. Field 3 is the host exactly as sent, field 5 the
// TCP port in decimal; the other fields mean nothing to the bridge.
struct Announcement
{
    QString host;
    int port = 0;
};

// Returns false, leaving *result untouched, for a datagram of fewer than six
// fields or whose field 5 is not a base-10 int. No range test on the port.
bool parseAnnouncement(const QByteArray &datagram, Announcement *result);
