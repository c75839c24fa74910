#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QVector>

// Realistic documents of an archery event as the scoring server sends them:
// rankings, positions on targets and head-to-head matches. The same seed
// gives the same event, so tests and benchmarks can rely on the content.
class EventDocuments
{
public:
    enum class LineEnds { None, LineFeed, CarriageReturnLineFeed };

    explicit EventDocuments(int archers = 128, quint32 seed = 2026);

    // Each carries "dataType" and the given "sequence" number.
    QByteArray ranking(int sequence, LineEnds ends = LineEnds::None) const;
    QByteArray position(int sequence, LineEnds ends = LineEnds::None) const;
    QByteArray matches(int sequence, LineEnds ends = LineEnds::None) const;
    // By type name: "ranking", "position" or "matches".
    QByteArray byType(const QString &type, int sequence, LineEnds ends = LineEnds::None) const;

    int archerCount() const { return m_archers.size(); }

private:
    struct Archer
    {
        QString name;
        QString club;
        QString category;
        QString target;
        QString licence;
        QVector<int> arrows; // 72 arrows, 10 meaning X when flagged in xs
        int xs = 0;
    };

    QVector<Archer> m_archers;
};
