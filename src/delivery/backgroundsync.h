#pragma once

#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Makes a file's written bytes durable on a thread of its own, so that the
// thread that writes never waits for the disk. request() returns at once;
// the sync runs as soon as the one before it has ended, and requests made
// meanwhile are served by one sync. The first sync of a file also syncs its
// folder, so that a file made since is found after a power cut.
//
// Used by the delivery store for its write-ahead log: syncing that log
// makes every commit in it durable, and it is only appended to between
// checkpoints, so a sync at any moment is safe. The sync itself is the
// platform's (filesync.h); isSupported() says whether this build has one.
//
// A sync that fails calls `failed` with the system's error, on the sync's
// thread: the system tells of a lost write-back once, so the one who wrote
// must hear of it.
class BackgroundSync
{
public:
    explicit BackgroundSync(std::function<void(int error)> failed = {});
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync &) = delete;
    BackgroundSync &operator=(const BackgroundSync &) = delete;

    static bool isSupported();

    // Syncs `path` (and, the first time for this path, its folder). A
    // missing file is no error: there is nothing to make durable.
    void request(const QString &path);

private:
    void run();

    const std::function<void(int)> m_failed;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    QString m_path;
    QString m_folderSynced;
    quint64 m_requested = 0;
    quint64 m_servedUpTo = 0;
    bool m_stop = false;
    std::thread m_thread;
};
