/*
 * Syncs files on a thread of its own: request() records a path and wakes run(), which syncs with
 * the mutex released. Requests made during a sync merge into one later pass over the latest path,
 * and stopping drops a pending one.
 */
#include "backgroundsync.h"

#include "filesync.h"

#include <QDebug>
#include <QFileInfo>

#include <utility>

BackgroundSync::BackgroundSync(std::function<void(int error)> failed)
    : m_failed(std::move(failed))
    , m_thread([this] { run(); })
{
}

BackgroundSync::~BackgroundSync()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

bool BackgroundSync::isSupported()
{
    // Every platform this builds for has a file sync (filesync.h).
    return true;
}

void BackgroundSync::request(const QString &path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_path = path;
        ++m_requested;
    }
    m_wake.notify_one();
}

void BackgroundSync::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || m_requested > m_servedUpTo; });
        if (m_stop)
            break;
        // Taken before unlocking: if requests 4 and 5 arrive while 3 is synced, m_requested stays
        // above m_servedUpTo and one more pass follows.
        const quint64 upTo = m_requested;
        const QString path = m_path;
        const bool withFolder = m_folderSynced != path;
        lock.unlock();
        int error = syncFileData(path);
        if (error == 0 && withFolder)
            error = syncFolder(QFileInfo(path).absolutePath());
        if (error != 0) {
            qDebug().noquote() << QStringLiteral("Sync of %1 failed: %2").arg(path, qt_error_string(error));
            if (m_failed)
                m_failed(error);
        }
        lock.lock();
        // Remembered only on success, so a failed folder sync is tried again at the path's next
        // request.
        if (error == 0 && withFolder)
            m_folderSynced = path;
        m_servedUpTo = upTo;
    }
}
