#include "documentencoder.h"

#include "compactjson.h"
#include "delivery/deliverystore.h"
#include "delivery/documentdelivery.h"
#include "formencoding.h"
#include "publicationform.h"

#include <QDebug>

EncodedDocument encodeDocument(const QJsonDocument &jsonDoc)
{
    const QByteArray compact = compactJson(jsonDoc);
    qDebug().noquote() << QString::fromUtf8(compact);

    EncodedDocument out;
    const QString path = PublicationForm::documentPath(jsonDoc);
    for (int page = 0; page < DeliveryStore::PageCount; ++page) {
        if (path == DocumentDelivery::pagePath(DeliveryStore::Page(page)))
            out.page = page;
    }
    if (out.page < 0) {
        qDebug() << "Unknown document type";
        return out;
    }
    appendFormEncoded(out.encodedData, compact.constData(), compact.size());
    return out;
}

DocumentEncoder::DocumentEncoder(QObject *parent)
    : QObject(parent)
{
}

void DocumentEncoder::encode(const QJsonDocument &jsonDoc)
{
    const EncodedDocument document = encodeDocument(jsonDoc);
    emit encoded(document.page, document.encodedData);
}
