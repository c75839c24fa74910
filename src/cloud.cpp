#include "cloud.h"

#include "formencoding.h"
#include "identity.h"

Cloud::Cloud() = default;

Cloud::~Cloud() = default;

void Cloud::postJsonDoc(QJsonDocument jsonDoc)
{
    Q_UNUSED(jsonDoc)
}

QString Cloud::formEncoded(const QString &value) const
{
    return QString::fromLatin1(formEncode(value));
}

QString Cloud::defaultPublicationUrl() const
{
    return QString::fromLatin1(MerloxIdentity::DefaultPublicationUrl);
}
