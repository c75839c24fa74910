/*
 * Splits a datagram at its commas and fills *result only once the checks have passed.
 */
#include "announcement.h"

#include <QStringList>

bool parseAnnouncement(const QByteArray &datagram, Announcement *result)
{
    // qstrnlen stops at the datagram's size when it holds no NUL.
    const QString text
        = QString::fromUtf8(datagram.constData(), int(qstrnlen(datagram.constData(), uint(datagram.size()))));
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() < 6)
        return false;
    bool ok = false;
    const int port = fields.at(5).toInt(&ok, 10);
    if (!ok)
        return false;
    result->host = fields.at(3);
    result->port = port;
    return true;
}
