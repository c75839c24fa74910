#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

// The document's compact JSON text, byte for byte what
// QJsonDocument::toJson(QJsonDocument::Compact) writes (same member order,
// escapes and number forms), written in one pass without the library's
// temporary string and number copies: at a fast scoring server's pace that
// writing is the publisher's main cost.
QByteArray compactJson(const QJsonDocument &document);

// The root object's "dataType" as text; empty when it is absent or not a
// string, or when the root is not an object.
QString documentDataType(const QJsonDocument &document);
