#pragma once

#include "waitingindex.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// A document the site refused, as a text file of its own that the operator
// can open and hand to the site's support: what was posted, where, when,
// and what the site answered. Pure rules (the name, which files go, what a
// file holds), so that RefusedFolder only writes and removes.
//
// The store keeps the same documents in its database; the file is the
// copy a person can read without tools. The account never goes into it:
// only the document's own "data" field.
class RefusedFile
{
public:
    // As many as the store keeps.
    static constexpr int Kept = WaitingIndex::KeptRefusals;

    struct Document
    {
        // The moment of the refusal, in the time the name and the file show
        // (the computer's local time).
        QDateTime at;
        WaitingIndex::Page page = WaitingIndex::Page::Ranking;
        // The page's path ("/updateranking.php") and the address posted to,
        // as shown to the operator (without any password).
        QString path;
        QString url;
        int status = 0;
        // The site's answer as it came, and the "data" field as posted
        // (form encoded).
        QByteArray answer;
        QByteArray data;
    };

    // <yyyyMMdd-hhmmss-zzz>-<page>.txt, in the refusal's time, so that the
    // names sort in the order of the refusals; `n` > 1 adds "-<n>" for a
    // name already taken.
    static QString fileName(const QDateTime &at, WaitingIndex::Page page, int n = 1);
    // A name fileName() gives.
    static bool isRefusedFile(const QString &name);
    // What a write left when the program stopped in its middle: the
    // temporary name the file had before it took its own (QSaveFile's,
    // the name and six more characters).
    static bool isLeftover(const QString &name);

    // Of the names in a folder, those to remove: leftovers of a write, and
    // the oldest refused files beyond the newest `kept`. Other files are
    // someone else's and stay.
    static QStringList toRemove(const QStringList &names, int kept = Kept);

    // What the file holds, UTF-8 text: a header of the refusal, the site's
    // answer and the document as the site received it (the "data" field
    // decoded), each section after a blank line, each with its size, so
    // that an answer with blank lines of its own still reads.
    static QByteArray content(const Document &document);
};
