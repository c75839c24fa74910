#include "backgroundsync.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// 0 when the path's bytes are on the disk or the path is missing.
int syncPath(const QByteArray &path, bool folder)
{
    const int fd = ::open(path.constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    const int result = (folder ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}
#endif

} // namespace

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
#ifdef Q_OS_UNIX
    return true;
#else
    return false;
#endif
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
        const quint64 upTo = m_requested;
        const QString path = m_path;
        const bool withFolder = m_folderSynced != path;
        lock.unlock();
        int error = 0;
#ifdef Q_OS_UNIX
        error = syncPath(QFile::encodeName(path), false);
        if (error == 0 && withFolder)
            error = syncPath(QFile::encodeName(QFileInfo(path).absolutePath()), true);
#endif
        if (error != 0) {
            qDebug().noquote() << QStringLiteral("Sync of %1 failed: %2").arg(path, qt_error_string(error));
            if (m_failed)
                m_failed(error);
        }
        lock.lock();
        if (error == 0 && withFolder)
            m_folderSynced = path;
        m_servedUpTo = upTo;
    }
}
