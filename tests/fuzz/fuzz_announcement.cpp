// The announcement parser against any datagram: no crash, and a datagram is
// only ever accepted with six fields and a port that reads back as sent.

#include "discovery/announcement.h"

#include <QList>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(bytes), int(size));
    Announcement a;
    if (parseAnnouncement(datagram, &a)) {
        const QByteArray text = datagram.left(int(qstrnlen(datagram.constData(), uint(datagram.size()))));
        if (text.count(',') < 5 || a.host.contains(QLatin1Char(',')))
            std::abort();
        const QList<QByteArray> fields = text.split(',');
        bool ok = false;
        if (QString::fromUtf8(fields.at(5)).toInt(&ok, 10) != a.port || !ok)
            std::abort();
    }
    return 0;
}
