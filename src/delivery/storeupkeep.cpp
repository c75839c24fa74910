#include "storeupkeep.h"

#include "backgroundsync.h"
#include "diskhealth.h"
#include "storefile.h"

#include <QDebug>

#include <utility>

StoreUpkeep::GroupEnd StoreUpkeep::atGroupEnd(bool fileOpen, bool fileInUse, bool backgroundSync)
{
    GroupEnd end;
    // Also after a failure: what was committed before it is in the WAL and
    // must not wait for the kernel's write-back.
    if (!fileOpen)
        return end;
    if (!backgroundSync) {
        end.checkpoint = true;
        return end;
    }
    // Every commit is in the WAL: syncing it makes them durable, on a thread
    // of its own, so that the documents arriving meanwhile do not wait for
    // the disk. Space is given back at the next quiet moment: rewriting the
    // file while a backlog goes out would hold its posts.
    end.sync = true;
    end.spaceCheck = fileInUse;
    return end;
}

bool StoreUpkeep::checkpointDue(int walFrames, bool quiet)
{
    // A backlog going out commits at every post: its posts do not wait for
    // a checkpoint (tens of milliseconds of syncs) until the WAL is long.
    return walFrames >= (quiet ? QuietCheckpointFrames : ForcedCheckpointFrames);
}

bool StoreUpkeep::shrinkDue(qint64 freePages, qint64 pageCount)
{
    // Free pages are reused by the next documents. They go back to the file
    // system when they are most of the file and what is in use is little,
    // for VACUUM rewrites what is in use: once nothing waits, or a backlog
    // has gone out. While a page is held with much waiting, the space of
    // what flows on the other pages is reused instead.
    const qint64 used = pageCount - freePages;
    return freePages >= VacuumMinFreePages && freePages >= used && used <= VacuumMaxUsedPages;
}

StoreUpkeep::StoreUpkeep(QObject *owner, StoreFile &file, const DiskHealth &health, std::function<void(int)> unsynced)
    : m_file(file)
    , m_health(health)
    , m_unsynced(std::move(unsynced))
{
    m_timer.setParent(owner);
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { groupEnded(); });
}

StoreUpkeep::~StoreUpkeep() = default;

void StoreUpkeep::committed()
{
    if (checkpointDue(m_file.walFrames(), false))
        checkpoint();
    if (!m_timer.isActive())
        m_timer.start(m_delay);
}

void StoreUpkeep::groupEnded()
{
    m_timer.stop();
    const GroupEnd end = atGroupEnd(m_file.isOpen(), m_health.inUse(), BackgroundSync::isSupported());
    if (end.checkpoint)
        checkpoint();
    if (!end.sync)
        return;
    m_spaceCheckDue = end.spaceCheck;
    // The WAL is copied into the database file, with the syncs that this
    // takes, by checkpoint() (see quiet() and committed()).
    if (!m_sync)
        m_sync = std::make_unique<BackgroundSync>([this](int error) {
            QMetaObject::invokeMethod(
                &m_timer, [this, error] { syncFailed(error); }, Qt::QueuedConnection);
        });
    m_sync->request(m_file.path() + QStringLiteral("-wal"));
    ++m_checkpointCount;
}

void StoreUpkeep::syncFailed(int error)
{
    if (!m_file.isOpen())
        return;
    qDebug().noquote()
        << QStringLiteral("Delivery store: sync of %1-wal failed: %2").arg(m_file.path(), qt_error_string(error));
    // The system tells of a failed write-back once: the commits in the WAL
    // may be missing on the disk, and the next sync would say nothing of
    // them. A full checkpoint copies the WAL into the database file from
    // SQLite's own reading of it and syncs both.
    if (!m_file.fullCheckpoint())
        m_unsynced(error);
}

void StoreUpkeep::quiet()
{
    if (checkpointDue(m_file.walFrames(), true))
        checkpoint();
    else if (std::exchange(m_spaceCheckDue, false) && m_health.inUse())
        giveBackSpace();
}

void StoreUpkeep::checkpoint()
{
    m_timer.stop();
    if (!m_file.isOpen() || !m_health.inUse())
        return;
    // Space given back first: the file shrinks as the checkpoint writes it.
    m_spaceCheckDue = false;
    giveBackSpace();
    if (m_file.checkpoint())
        ++m_checkpointCount;
}

void StoreUpkeep::giveBackSpace()
{
    if (!m_file.isOpen() || !shrinkDue(m_file.freePages(), m_file.pageCount()))
        return;
    if (!m_file.vacuum())
        qDebug().noquote()
            << QStringLiteral("Delivery store: space not given back: %1").arg(m_file.message(m_file.lastError()));
}

void StoreUpkeep::stopSync()
{
    m_sync.reset();
}
