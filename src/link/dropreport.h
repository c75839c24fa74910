#pragma once

#include <QString>

// Counts the frames of the scoring server's stream that could not be used
// and says when the operator should hear of them: at once for the first,
// then at most once a second with the count since the last line, so that a
// server sending nothing but garbage cannot flood the log area.
class DropReport
{
public:
    static constexpr qint64 IntervalMs = 1000;

    // Returns true when a line is due now; otherwise msUntilDue() tells when.
    bool noteUnreadable(qint64 nowMs);
    bool noteOversized(qint64 nowMs);

    bool hasPending() const { return m_unreadable + m_oversized > 0; }
    // How long until the pending count may be told, from nowMs.
    qint64 msUntilDue(qint64 nowMs) const;

    // The status line for what is pending, which is then forgotten.
    QString take(qint64 nowMs);

    // The line for the given counts: "Document MERLOX ignoré: 1 illisible",
    // "Documents MERLOX ignorés: 3 illisibles, 1 trop long".
    static QString text(int unreadable, int oversized);

private:
    bool note(qint64 nowMs);

    int m_unreadable = 0;
    int m_oversized = 0;
    qint64 m_lastTold = 0;
    bool m_toldOnce = false;
};
