#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QVector>

// Realistic documents of an archery event as a scoring server sends them:
// rankings, positions on targets and head-to-head matches. The same seed
// gives the same event, so tests and benchmarks can rely on the content.
class EventDocuments
{
public:
    enum class LineEnds { None, LineFeed, CarriageReturnLineFeed };
    // How a document's text is written; both hold the same values.
    enum class Style {
        // As the JSON library writes it: members sorted by key, numbers in
        // its forms. Compact, it is what the link hands on and the site
        // receives for a document of either style.
        Library,
        // As a server's serializer writes it: members in the order its
        // program declares them (dataType, sequence, event, phase, ...; an
        // archer's bib, givenName, familyName, ...), a real with a
        // fraction even when it is whole (9.0), indented by two spaces.
        Serializer,
    };
    enum class Scores {
        // Averages beside the whole points.
        WithDecimals,
        // Whole numbers only, as the simulator's documents once were.
        WholeNumbers,
    };

    explicit EventDocuments(int archers = 128, quint32 seed = 2026, Scores scores = Scores::WithDecimals);

    // Each carries "dataType" and the given "sequence" number.
    QByteArray ranking(int sequence, LineEnds ends = LineEnds::None, Style style = Style::Library) const;
    QByteArray position(int sequence, LineEnds ends = LineEnds::None, Style style = Style::Library) const;
    QByteArray matches(int sequence, LineEnds ends = LineEnds::None, Style style = Style::Library) const;
    // By type name: "ranking", "position" or "matches".
    QByteArray byType(const QString &type, int sequence, LineEnds ends = LineEnds::None,
                      Style style = Style::Library) const;

    int archerCount() const { return m_archers.size(); }

private:
    struct Archer
    {
        int bib = 0;
        QString givenName;
        QString familyName;
        QString club;
        QString category;
        QString target;
        QVector<int> arrows; // 72 arrows, 10 meaning X when flagged in xs
        int xs = 0;
    };

    QVector<Archer> m_archers;
    Scores m_scores;
};
