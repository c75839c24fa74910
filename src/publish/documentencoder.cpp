#include "documentencoder.h"

#include "common/compactjson.h"
#include "delivery/deliverystore.h"
#include "delivery/documentdelivery.h"
#include "formencoding.h"
#include "publicationform.h"

#include <QDebug>

EncodedDocument encodeDocument(const QJsonDocument &jsonDoc)
{
    return encodeDocument(compactJson(jsonDoc), documentDataType(jsonDoc));
}

EncodedDocument encodeDocument(const QByteArray &compact, const QString &dataType)
{
    // With its size: the overload for a byte array first looks for a NUL
    // byte by byte, which costs as much as the conversion on a document of
    // tens of KB; a compact text never holds one.
    qDebug().noquote() << QString::fromUtf8(compact.constData(), int(compact.size()));

    EncodedDocument out;
    const QString path = PublicationForm::documentPath(dataType);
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

void DocumentEncoder::encodeText(const QByteArray &compactJson, const QString &dataType)
{
    const EncodedDocument document = encodeDocument(compactJson, dataType);
    emit encoded(document.page, document.encodedData);
}
