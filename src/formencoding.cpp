#include "formencoding.h"

QByteArray formEncode(const QString &value)
{
    // toPercentEncoding keeps "-._~" and alphanumerics by default; the form
    // serializer keeps "*" as well and encodes "~".
    QByteArray encoded = value.toUtf8().toPercentEncoding(QByteArrayLiteral("* "), QByteArrayLiteral("~"));
    encoded.replace(' ', '+');
    return encoded;
}
