#include "publicationform.h"

#include "common/compactjson.h"
#include "formencoding.h"

#include <QJsonObject>

namespace PublicationForm {

QStringList timeChooserEntries()
{
    QStringList entries;
    for (int hour = 6; hour <= 23; ++hour) {
        for (int minute = 0; minute < 60; minute += 15)
            entries << QStringLiteral("%0h%1").arg(hour, 2, 10, QLatin1Char('0')).arg(minute, 2, 10, QLatin1Char('0'));
    }
    return entries;
}

QTime startTime(int timeChooserIndex)
{
    // Reduced in 64 bits first: a stored index may be any int.
    const qint64 day = 24 * 3600;
    const qint64 seconds = ((qint64(timeChooserIndex) + 24) * 900 % day + day) % day;
    return QTime(0, 0).addSecs(int(seconds));
}

QString documentPath(const QJsonDocument &document)
{
    return documentPath(documentDataType(document));
}

QString documentPath(const QString &dataType)
{
    if (dataType == QLatin1String("ranking"))
        return QStringLiteral("/updateranking.php");
    if (dataType == QLatin1String("position"))
        return QStringLiteral("/updatepositions.php");
    if (dataType == QLatin1String("matches"))
        return QStringLiteral("/updatematches.php");
    return QString();
}

QByteArray documentBody(const QByteArray &accountFields, const QByteArray &compactJson)
{
    QByteArray body = accountFields + QByteArrayLiteral("&data=");
    appendFormEncoded(body, compactJson.constData(), compactJson.size());
    return body;
}

} // namespace PublicationForm
