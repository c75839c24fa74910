#pragma once

#include <QString>

// Whether the delivery store's file is in use, when a failed one is tried
// again, and what the operator hears of it; time is passed in, as
// milliseconds of a steady clock.
//
// When the folder cannot be used (cannot be made or written, disk full,
// another copy holds it), the store goes on in memory and the operator is
// told once, with the system's reason, until the disk works again and that
// is told in turn. A failure that lasts is tried again and again: the
// console reads of it once, and again when its reason changes.
//
// After a failure that may pass, an append tries the disk again at most
// once per retryInterval(). A removal or a refusal writes the removals not
// yet written at once, the latest alone first, and what memory holds
// follows as soon as the disk takes them, unless the disk refused it since;
// the close tries once more. A sync
// of the WAL that failed leaves the commits in it unsure: the disk counts
// as working again only once a full checkpoint has gone through.
class DiskHealth
{
public:
    // A full disk is seldom freed within seconds; trying too often would
    // flood the log with failures and recoveries.
    static constexpr int DefaultRetryInterval = 60000;

    bool inUse() const { return m_inUse; }
    // Failed, and worth trying again.
    bool failedResumably() const { return !m_inUse && m_resumable; }
    // The system's reason why the disk is not used; empty once it is.
    QString error() const { return m_error; }

    void setRetryInterval(int ms) { m_retryInterval = ms; }
    int retryInterval() const { return m_retryInterval; }

    // The disk failed for `reason`. True when the console should read of
    // it: not when the same failure goes on.
    bool fail(const QString &reason, bool resumable, qint64 now);
    // The file is used again: opened, or replaced after damage.
    void backInUse();
    // What memory held is in the file: the file is used again, and the
    // operator who was told of the failure is told of that.
    void writtenOut();

    // A try of the disk after a failure is due.
    bool tryDue(qint64 now) const { return failedResumably() && now - m_failedAt >= m_retryInterval; }
    void tried(qint64 now) { m_failedAt = now; }
    // Whether what memory holds is written out now, `closing` or not, after
    // the disk took the removals (`removalsTaken`) or not.
    bool writeOutDue(qint64 now, bool closing, bool removalsTaken) const;
    void writeOutTried(bool written) { m_heldNotWrittenOut = !written; }

    void syncFailed() { m_logUnsynced = true; }
    bool logUnsynced() const { return m_logUnsynced; }
    void logSynced() { m_logUnsynced = false; }

    // What the operator is to be told, each once.
    bool takeFailureToTell();
    bool takeRestoredToTell();

    // The store closed: nothing to try or tell; the last reason stays.
    void closed();

private:
    bool m_inUse = false;
    bool m_resumable = false;
    QString m_error;
    qint64 m_failedAt = 0;
    int m_retryInterval = DefaultRetryInterval;
    bool m_failureToTell = false;
    bool m_failureTold = false;
    bool m_restoredToTell = false;
    // The disk took removals after a failure, but not what memory holds.
    bool m_heldNotWrittenOut = false;
    // A sync of the WAL failed and no full checkpoint has gone through since.
    bool m_logUnsynced = false;
};
