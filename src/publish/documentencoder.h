#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>

// A document from the scoring server as the publisher stores and posts it:
// its compact text, form-encoded, and the page of the site it goes to.
struct EncodedDocument
{
    // The delivery store's page, or -1 for a type the site has no page for.
    int page = -1;
    QByteArray encodedData;
};

// Writes the compact text (and shows it on the console), finds the page and
// form-encodes the text. The account is left out: it is the one of the
// moment the document goes.
EncodedDocument encodeDocument(const QJsonDocument &jsonDoc);
// The same from the document's compact text and its "dataType".
EncodedDocument encodeDocument(const QByteArray &compactJson, const QString &dataType);

// Encodes the link's documents in the link's thread, in the order they come.
// The publisher's thread also draws the window and answers the site: there
// it only stores and posts them, so that a burst of documents being encoded
// does not hold back the posts of those before them.
class DocumentEncoder : public QObject
{
    Q_OBJECT

public:
    explicit DocumentEncoder(QObject *parent = nullptr);

signals:
    // page -1: a document of no known type, which is not posted.
    void encoded(int page, const QByteArray &encodedData);

public slots:
    void encodeText(const QByteArray &compactJson, const QString &dataType);
};
