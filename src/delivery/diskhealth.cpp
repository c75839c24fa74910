/*
 * Holds the disk's state as flags: fail() and writtenOut() raise news for the operator, and the
 * take methods hand it out once. m_failureTold pairs the two, so a restoration is raised only
 * after a failure.
 */
#include "diskhealth.h"

#include <utility>

bool DiskHealth::fail(const QString &reason, bool resumable, qint64 now)
{
    // Compared before m_inUse and m_error are overwritten below.
    const bool again = m_failureTold && !m_inUse && reason == m_error;
    if (m_inUse)
        m_heldNotWrittenOut = false;
    m_inUse = false;
    m_resumable = resumable;
    m_error = reason;
    m_failedAt = now;
    if (!m_failureTold) {
        m_failureTold = true;
        m_failureToTell = true;
        // flushSignals() emits the failure first, so an untold restoration left standing would
        // follow it while the disk is down.
        m_restoredToTell = false;
    }
    return !again;
}

// Leaves m_failureTold set, so a failure before writtenOut() is not signalled again.
void DiskHealth::backInUse()
{
    m_inUse = true;
    m_error.clear();
}

void DiskHealth::writtenOut()
{
    backInUse();
    if (m_failureTold) {
        m_failureTold = false;
        m_restoredToTell = true;
    }
}

// With an interval of 60000 and a last try at 5000, time alone makes it due from 65000.
bool DiskHealth::writeOutDue(qint64 now, bool closing, bool removalsTaken) const
{
    // Where the disk has taken removals but had no room for what memory
    // holds, that is not tried again at every removal.
    return closing || (removalsTaken && !m_heldNotWrittenOut) || now - m_failedAt >= m_retryInterval;
}

bool DiskHealth::takeFailureToTell()
{
    return std::exchange(m_failureToTell, false);
}

bool DiskHealth::takeRestoredToTell()
{
    return std::exchange(m_restoredToTell, false);
}

void DiskHealth::closed()
{
    m_inUse = false;
    m_resumable = false;
    m_heldNotWrittenOut = false;
    m_logUnsynced = false;
    m_failureToTell = false;
    m_failureTold = false;
    m_restoredToTell = false;
}
