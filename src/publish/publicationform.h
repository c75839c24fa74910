#pragma once

#include <QJsonDocument>
#include <QStringList>
#include <QTime>

// The rules that turn the publisher's values into what the results site
// reads: the start times the operator may pick and the page that takes each
// kind of scoring document.
namespace PublicationForm {

// 06h00 to 23h45 in steps of a quarter of an hour: 72 entries.
QStringList timeChooserEntries();

// Index 0 is 06:00:00; every index, even outside the list, gives a time of
// day by the same rule, wrapping at midnight.
QTime startTime(int timeChooserIndex);

// "/updateranking.php", "/updatepositions.php" or "/updatematches.php" for
// the three kinds of document the site knows; an empty text for any other.
QString documentPath(const QString &dataType);
QString documentPath(const QJsonDocument &document);

// The body of a document post: the account's fields, already encoded, then
// "&data=" and the compact text, form-encoded.
QByteArray documentBody(const QByteArray &accountFields, const QByteArray &compactJson);

} // namespace PublicationForm
