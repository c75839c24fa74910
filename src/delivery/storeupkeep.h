#pragma once

#include <QTimer>

#include <functional>
#include <memory>

class BackgroundSync;
class DiskHealth;
class StoreFile;

// Keeps the delivery store's file durable and small: when its commits are
// synced, when its WAL is copied into the file, and when the file gives its
// space back.
//
// Each document is its own commit, in the kernel when the store returns, so
// a killed program loses nothing it was told was stored. For a power cut,
// the WAL is made durable in groups: the first commit after the last group
// arms a timer (delay(), 1 s by default) and when it fires, the WAL is
// synced on a thread of its own (BackgroundSync; a checkpoint where that is
// not supported), so that the publisher's thread never waits for the disk
// at that rate; also while the store has failed, for the commits made
// before. A power cut loses at most the commits since the last sync;
// SQLite's recovery brings the file back to a commit, never a torn state.
//
// The WAL is copied into the database file (a checkpoint, with its syncs:
// tens of milliseconds) once it passes 16 MB, at the next quiet() moment,
// when the publisher has no post in flight; while a backlog goes out there
// is none, and the checkpoint waits until the WAL passes 256 MB.
//
// A sync that fails is followed by a full checkpoint in the publisher's
// thread; only if that fails too is the owner told, as the commits in the
// WAL may be missing on the disk.
//
// The space of documents gone is reused by the next ones, and given back
// to the file system (VACUUM, at open, at a checkpoint, and at a quiet()
// moment once a group has been synced) when it is more than half the file
// and at least 1 MB, and what is in use is at most 16 MB: once nothing
// waits, or a backlog has gone out. The file follows what waits, not the
// traffic.
class StoreUpkeep
{
public:
    static constexpr int DefaultDelay = 1000;
    // WAL frames (pages of 4 KB) past which a checkpoint is made at the next
    // quiet(), and past which it is made at the next commit.
    static constexpr int QuietCheckpointFrames = 4096;
    static constexpr int ForcedCheckpointFrames = 65536;
    // Pages of 4 KB: space given back when this much is free and at most
    // that much in use.
    static constexpr qint64 VacuumMinFreePages = 256;
    static constexpr qint64 VacuumMaxUsedPages = 4096;

    // What the end of a group of commits does.
    struct GroupEnd
    {
        bool sync = false;
        bool checkpoint = false;
        // The space is looked at, at the next quiet moment.
        bool spaceCheck = false;
    };
    static GroupEnd atGroupEnd(bool fileOpen, bool fileInUse, bool backgroundSync);
    // Whether a WAL of `walFrames` is copied into the file now, at a commit
    // or at a quiet moment.
    static bool checkpointDue(int walFrames, bool quiet);
    // Whether the file is rewritten to give its free pages back.
    static bool shrinkDue(qint64 freePages, qint64 pageCount);

    // The timer is `owner`'s child, so that it moves with it to another
    // thread; `unsynced` is called there with the system's error.
    StoreUpkeep(QObject *owner, StoreFile &file, const DiskHealth &health, std::function<void(int)> unsynced);
    ~StoreUpkeep();
    StoreUpkeep(const StoreUpkeep &) = delete;
    StoreUpkeep &operator=(const StoreUpkeep &) = delete;

    void setDelay(int ms) { m_delay = ms; }
    int delay() const { return m_delay; }
    // Groups of commits made durable so far, by checkpoint() or the timer.
    int checkpointCount() const { return m_checkpointCount; }

    // A commit went into the WAL.
    void committed();
    void quiet();
    // Makes every commit so far durable now and copies the WAL into the
    // file, giving space back first.
    void checkpoint();
    void giveBackSpace();
    // The group under way is not made durable by the timer: at the close.
    void stopTimer() { m_timer.stop(); }
    // Joined before the connection goes: no sync runs on a file being
    // closed.
    void stopSync();

private:
    void groupEnded();
    void syncFailed(int error);

    StoreFile &m_file;
    const DiskHealth &m_health;
    const std::function<void(int)> m_unsynced;
    QTimer m_timer;
    int m_delay = DefaultDelay;
    std::unique_ptr<BackgroundSync> m_sync;
    int m_checkpointCount = 0;
    // A group was synced since the space was last looked at.
    bool m_spaceCheckDue = false;
};
