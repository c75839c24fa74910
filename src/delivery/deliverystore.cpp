#include "deliverystore.h"

#include "backgroundsync.h"
#include "sqlitestatement.h"
#include "storesalvage.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace {

bool isBusy(int code)
{
    return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

const char *const Schema = "CREATE TABLE IF NOT EXISTS waiting ("
                           " seq INTEGER PRIMARY KEY, page INTEGER NOT NULL, crc INTEGER NOT NULL,"
                           " data BLOB NOT NULL);"
                           "CREATE TABLE IF NOT EXISTS refused ("
                           " seq INTEGER PRIMARY KEY, page INTEGER NOT NULL, status INTEGER NOT NULL,"
                           " answer TEXT NOT NULL, at INTEGER NOT NULL, data BLOB NOT NULL);";

} // namespace

DeliveryStore::DeliveryStore(QObject *parent)
    : QObject(parent)
{
    // Children, so that they move with the store to another thread.
    m_checkpointTimer.setParent(this);
    m_checkpointTimer.setSingleShot(true);
    connect(&m_checkpointTimer, &QTimer::timeout, this, &DeliveryStore::makeDurable);
    m_reopenTimer.setParent(this);
    m_reopenTimer.setSingleShot(true);
    connect(&m_reopenTimer, &QTimer::timeout, this, [this] {
        if (!m_db && m_resumable) {
            m_failedAt.start();
            reopen();
        }
        flushSignals();
    });
}

DeliveryStore::~DeliveryStore()
{
    close();
}

QString DeliveryStore::filePath() const
{
    return m_folder + QLatin1Char('/') + fileName();
}

QString DeliveryStore::describeError(int code) const
{
    // The system's own words when the file system failed (a full disk, no
    // right to write), SQLite's otherwise.
    // SQLite keeps no system error for a full disk.
    const int system = (code & 0xff) == SQLITE_FULL ? ENOSPC : m_db ? sqlite3_system_errno(m_db) : 0;
    if (system != 0 && !isBusy(code))
        return filePath() + QStringLiteral(": ") + qt_error_string(system);
    if (isBusy(code))
        return m_folder + QStringLiteral(": in use by another running copy");
    const char *message = m_db && sqlite3_errcode(m_db) != SQLITE_OK ? sqlite3_errmsg(m_db) : sqlite3_errstr(code);
    return filePath() + QStringLiteral(": ") + QString::fromUtf8(message);
}

bool DeliveryStore::openDatabase(const QString &path, int busyTimeout, QString *error, int *code)
{
    *code = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (*code != SQLITE_OK) {
        *error = describeError(*code);
        closeDatabase();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    // A program started again at once finds the file still held while the
    // one before it closes its store.
    sqlite3_busy_timeout(m_db, busyTimeout);
    // The lock is taken by the first transaction and kept; the WAL index
    // then lives in memory, without a shared-memory file. No auto_vacuum:
    // its pointer map costs every commit a page or two more, and space is
    // given back by rewriting the file when little is in use (see
    // giveBackSpace()). It only takes on a file without tables, so before
    // the schema; a file made with another setting takes it at its next
    // VACUUM.
    const char *const setup = "PRAGMA locking_mode=EXCLUSIVE;"
                              "PRAGMA auto_vacuum=NONE;"
                              "PRAGMA journal_mode=WAL;"
                              "PRAGMA synchronous=NORMAL;"
                              "PRAGMA secure_delete=OFF;"
                              "PRAGMA wal_autocheckpoint=0;"
                              "PRAGMA journal_size_limit=16777216;"
                              "BEGIN IMMEDIATE;";
    *code = sqlite3_exec(m_db, setup, nullptr, nullptr, nullptr);
    if (*code == SQLITE_OK)
        *code = sqlite3_exec(m_db, Schema, nullptr, nullptr, nullptr);
    if (*code == SQLITE_OK)
        *code = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (*code != SQLITE_OK) {
        *code = sqlite3_extended_errcode(m_db);
        *error = describeError(*code);
        closeDatabase();
        return false;
    }
    // The store decides when the WAL is copied into the database file (see
    // committed() and quiet()); SQLite only tells how long the WAL is.
    m_walFrames = 0;
    sqlite3_wal_hook(m_db, &DeliveryStore::walCommitted, this);
    return true;
}

int DeliveryStore::walCommitted(void *store, sqlite3 *, const char *, int frames)
{
    static_cast<DeliveryStore *>(store)->m_walFrames = frames;
    return SQLITE_OK;
}

bool DeliveryStore::loadIndex(int *code)
{
    if (checkFile(m_db, filePath(), code) != FileCheck::Sound)
        return false;
    SqliteStatement rows(m_db, "SELECT seq, page, length(data) FROM waiting ORDER BY seq");
    if (!rows) {
        *code = sqlite3_extended_errcode(m_db);
        return false;
    }
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const auto seq = quint64(sqlite3_column_int64(rows.get(), 0));
        const int page = sqlite3_column_int(rows.get(), 1);
        const qint64 size = sqlite3_column_int64(rows.get(), 2);
        m_nextSeq = qMax(m_nextSeq, seq + 1);
        if (page < 0 || page >= PageCount)
            continue;
        Slot slot;
        slot.page = Page(page);
        slot.cost = costOf(size);
        m_bytes += slot.cost;
        m_pages[page].emplace(seq, std::move(slot));
    }
    if (step != SQLITE_DONE) {
        *code = sqlite3_extended_errcode(m_db);
        return false;
    }
    SqliteStatement refused(m_db, "SELECT seq, length(data) FROM refused ORDER BY seq");
    if (!refused) {
        *code = sqlite3_extended_errcode(m_db);
        return false;
    }
    while ((step = sqlite3_step(refused.get())) == SQLITE_ROW) {
        const auto seq = quint64(sqlite3_column_int64(refused.get(), 0));
        const qint64 cost = costOf(sqlite3_column_int64(refused.get(), 1));
        m_nextSeq = qMax(m_nextSeq, seq + 1);
        m_refusedCost.emplace(seq, cost);
        m_bytes += cost;
    }
    if (step != SQLITE_DONE) {
        *code = sqlite3_extended_errcode(m_db);
        return false;
    }
    *code = SQLITE_OK;
    return true;
}

bool DeliveryStore::open(const QString &folder)
{
    close();
    m_folder = folder;
    m_nextSeq = 1;

    if (!QDir().mkpath(folder)) {
        // The reason, as far as it shows: a file on the way, or no right to
        // make the folder.
        QFileInfo existing(folder);
        while (!existing.exists() && !existing.isRoot() && existing.absolutePath() != existing.absoluteFilePath())
            existing = QFileInfo(existing.absolutePath());
        fail(folder + QStringLiteral(": ") + qt_error_string(existing.isDir() ? EACCES : ENOTDIR), false);
        flushSignals();
        return false;
    }
    const bool opened = openFile(OpenBusyTimeout);
    if (opened) {
        m_onDisk = true;
        m_error.clear();
        giveBackSpace();
    }
    flushSignals();
    return opened;
}

bool DeliveryStore::openFile(int busyTimeout)
{
    QString error;
    int code = SQLITE_OK;
    if (!openDatabase(filePath(), busyTimeout, &error, &code)) {
        if (!isDamageCode(code)) {
            // Another copy that holds the file may be closing: the file is
            // tried again.
            fail(error, isBusy(code));
            if (isBusy(code))
                m_reopenTimer.start(qMax(m_retryInterval, MinReopenInterval));
            return false;
        }
        moveAsideAndRecover();
    } else if (!loadIndex(&code)) {
        if (!isDamageCode(code)) {
            fail(describeError(code), false);
            closeDatabase();
            for (std::map<quint64, Slot> &page : m_pages)
                page.clear();
            m_refusedCost.clear();
            m_bytes = 0;
            m_recentBytes = 0;
            return false;
        }
        moveAsideAndRecover();
    }
    return m_db && prepareStatements();
}

bool DeliveryStore::prepareStatements()
{
    m_insert = prepare("INSERT INTO waiting (seq, page, crc, data) VALUES (?1, ?2, ?3, ?4)");
    m_delete = prepare("DELETE FROM waiting WHERE seq = ?1");
    m_select = prepare("SELECT crc, data FROM waiting WHERE seq = ?1");
    m_begin = prepare("BEGIN IMMEDIATE");
    m_commit = prepare("COMMIT");
    if (m_insert && m_delete && m_select && m_begin && m_commit)
        return true;
    fail(describeError(sqlite3_errcode(m_db)), false);
    closeDatabase();
    return false;
}

void DeliveryStore::moveAsideAndRecover(QVector<quint64> known)
{
    closeDatabase();
    for (std::map<quint64, Slot> &page : m_pages)
        page.clear();
    m_refusedCost.clear();
    m_bytes = 0;
    m_recentBytes = 0;
    m_nextSeq = 1;

    const QString path = filePath();
    const QString aside = moveDamagedAside(path);
    QString error;
    int code = SQLITE_OK;
    if (!openDatabase(path, 0, &error, &code)) {
        fail(error, false);
        return;
    }
    // A document the site took while the file could not be written is left
    // behind, as is one whose payload no longer matches its checksum.
    const QSet<quint64> taken(m_pendingRemovals.cbegin(), m_pendingRemovals.cend());
    const int recovered = carryReadableDocuments(aside, m_db, std::move(known), taken);
    if (recovered > 0)
        committed();
    qWarning().noquote() << QStringLiteral("Delivery store %1 damaged: moved to %2, %3 document(s) recovered")
                                .arg(path, aside)
                                .arg(recovered);
    emit damaged(aside, recovered);
    int ignored = SQLITE_OK;
    if (!loadIndex(&ignored)) {
        fail(describeError(ignored), false);
        closeDatabase();
    }
}

bool DeliveryStore::reopen()
{
    // This run's documents and refusals so far are all in memory; the
    // file's are an earlier run's, left while this one could not open it.
    std::map<quint64, Slot> held[PageCount];
    for (int p = 0; p < PageCount; ++p)
        held[p] = std::exchange(m_pages[p], {});
    std::map<quint64, qint64> refusedCost = std::exchange(m_refusedCost, {});
    const qint64 bytes = std::exchange(m_bytes, 0);
    const quint64 nextSeq = std::exchange(m_nextSeq, 1);
    const auto putBack = [&] {
        for (int p = 0; p < PageCount; ++p)
            m_pages[p] = std::move(held[p]);
        m_refusedCost = std::move(refusedCost);
        m_bytes = bytes;
        m_nextSeq = nextSeq;
    };
    if (!openFile(0)) {
        putBack();
        return false;
    }
    // The earlier run's documents take the numbers after this run's, so
    // that none that is being posted changes its number. In two steps: no
    // number is taken twice on the way.
    const qint64 shift = qint64(nextSeq) - 1;
    if (shift > 0) {
        SqliteStatement negate(m_db, "UPDATE waiting SET seq = -seq");
        SqliteStatement renumber(m_db, "UPDATE waiting SET seq = ?1 - seq");
        SqliteStatement negateRefused(m_db, "UPDATE refused SET seq = -seq");
        SqliteStatement renumberRefused(m_db, "UPDATE refused SET seq = ?1 - seq");
        bool ok = negate && renumber && negateRefused && renumberRefused && begin();
        if (ok) {
            sqlite3_bind_int64(renumber.get(), 1, shift);
            sqlite3_bind_int64(renumberRefused.get(), 1, shift);
            ok = sqlite3_step(negate.get()) == SQLITE_DONE && sqlite3_step(renumber.get()) == SQLITE_DONE
                && sqlite3_step(negateRefused.get()) == SQLITE_DONE
                && sqlite3_step(renumberRefused.get()) == SQLITE_DONE && commit();
        }
        if (!ok) {
            const int code = sqlite3_extended_errcode(m_db);
            rollback();
            closeDatabase();
            for (std::map<quint64, Slot> &page : m_pages)
                page.clear();
            m_refusedCost.clear();
            putBack();
            fail(describeError(code), true);
            m_reopenTimer.start(qMax(m_retryInterval, MinReopenInterval));
            return false;
        }
        for (std::map<quint64, Slot> &page : m_pages) {
            std::map<quint64, Slot> shifted;
            for (auto &kv : page)
                shifted.emplace_hint(shifted.end(), kv.first + quint64(shift), std::move(kv.second));
            page = std::move(shifted);
        }
        std::map<quint64, qint64> shiftedRefused;
        for (const auto &kv : m_refusedCost)
            shiftedRefused.emplace_hint(shiftedRefused.end(), kv.first + quint64(shift), kv.second);
        m_refusedCost = std::move(shiftedRefused);
        m_nextSeq += quint64(shift);
    }
    m_nextSeq = qMax(m_nextSeq, nextSeq);
    for (int p = 0; p < PageCount; ++p)
        for (auto &kv : held[p])
            m_pages[p].emplace(kv.first, std::move(kv.second));
    for (const auto &kv : refusedCost)
        m_refusedCost.emplace(kv.first, kv.second);
    m_bytes += bytes;
    m_pendingRemovals.clear();
    qDebug().noquote() << QStringLiteral("Delivery store %1 opened at last").arg(filePath());
    return writeOutHeld();
}

void DeliveryStore::close()
{
    // What memory holds after a failure goes to the disk if it works again:
    // otherwise the documents kept in memory would be lost, and those the
    // site took since would come back at the next start.
    if (!m_onDisk && m_resumable) {
        if (m_db)
            retryAfterFailure(true);
        else if (!m_folder.isEmpty())
            reopen();
    }
    m_checkpointTimer.stop();
    m_reopenTimer.stop();
    closeDatabase();
    for (std::map<quint64, Slot> &page : m_pages)
        page.clear();
    m_refusedCost.clear();
    m_refusedHeld.clear();
    m_pendingRemovals.clear();
    m_bytes = 0;
    m_recentBytes = 0;
    m_onDisk = false;
    m_resumable = false;
    m_heldNotWrittenOut = false;
    m_logUnsynced = false;
    m_failureToReport = false;
    m_failureReported = false;
    m_restoredToReport = false;
    m_droppedToReport = 0;
}

void DeliveryStore::closeDatabase()
{
    sqlite3_finalize(m_insert);
    sqlite3_finalize(m_delete);
    sqlite3_finalize(m_select);
    sqlite3_finalize(m_begin);
    sqlite3_finalize(m_commit);
    m_insert = m_delete = m_select = m_begin = m_commit = nullptr;
    // Joined before the connection goes: no sync runs on a file being closed.
    m_logSync.reset();
    if (m_db) {
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        // Closing the last connection checkpoints and deletes the WAL.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

sqlite3_stmt *DeliveryStore::prepare(const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

bool DeliveryStore::exec(const char *sql)
{
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool DeliveryStore::run(sqlite3_stmt *stmt)
{
    const int result = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return result == SQLITE_DONE;
}

bool DeliveryStore::begin()
{
    // Before the statements are prepared (while a file is opened or
    // recovered), parsed each time.
    return m_begin ? run(m_begin) : exec("BEGIN IMMEDIATE");
}

bool DeliveryStore::commit()
{
    return m_commit ? run(m_commit) : exec("COMMIT");
}

void DeliveryStore::rollback()
{
    if (m_db && !sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool DeliveryStore::insertWaiting(quint64 seq, Page page, const QByteArray &payload)
{
    sqlite3_bind_int64(m_insert, 1, sqlite3_int64(seq));
    sqlite3_bind_int(m_insert, 2, int(page));
    sqlite3_bind_int64(m_insert, 3, payloadChecksum(payload));
    // The payload is read during the step only: no copy.
    sqlite3_bind_blob(m_insert, 4, payload.constData(), payload.size(), SQLITE_STATIC);
    const int step = sqlite3_step(m_insert);
    sqlite3_reset(m_insert);
    sqlite3_clear_bindings(m_insert);
    return step == SQLITE_DONE;
}

bool DeliveryStore::deleteWaiting(quint64 seq)
{
    sqlite3_bind_int64(m_delete, 1, sqlite3_int64(seq));
    const int step = sqlite3_step(m_delete);
    sqlite3_reset(m_delete);
    return step == SQLITE_DONE;
}

std::optional<QByteArray> DeliveryStore::readPayload(quint64 seq, int *code)
{
    if (code)
        *code = SQLITE_OK;
    if (!m_select)
        return std::nullopt;
    sqlite3_bind_int64(m_select, 1, sqlite3_int64(seq));
    std::optional<QByteArray> payload;
    const int step = sqlite3_step(m_select);
    if (step == SQLITE_ROW) {
        const auto crc = quint32(sqlite3_column_int64(m_select, 0));
        QByteArray data(static_cast<const char *>(sqlite3_column_blob(m_select, 1)), sqlite3_column_bytes(m_select, 1));
        // A blob that could not be had in memory reads as none.
        if (data.isEmpty() && sqlite3_errcode(m_db) == SQLITE_NOMEM) {
            if (code)
                *code = SQLITE_NOMEM;
        } else if (payloadChecksum(data) == crc) {
            payload = std::move(data);
        }
    } else if (step != SQLITE_DONE) {
        if (code)
            *code = sqlite3_extended_errcode(m_db);
        qDebug().noquote() << QStringLiteral("Delivery store: document %1 cannot be read: %2")
                                  .arg(seq)
                                  .arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
    }
    sqlite3_reset(m_select);
    return payload;
}

void DeliveryStore::fail(const QString &message, bool resumable)
{
    // A failure that lasts is tried again and again: the console hears of
    // it once, and again when it changes.
    const bool again = m_failureReported && !m_onDisk && message == m_error;
    if (m_onDisk)
        m_heldNotWrittenOut = false;
    m_onDisk = false;
    m_resumable = resumable;
    m_error = message;
    m_failedAt.start();
    if (!m_failureReported) {
        m_failureReported = true;
        m_failureToReport = true;
        m_restoredToReport = false;
    }
    if (!again)
        qWarning().noquote() << QStringLiteral("Delivery store not written to disk: %1").arg(message);
}

void DeliveryStore::writeFailed(const char *what)
{
    const int code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_ERROR;
    const QString message = describeError(code);
    rollback();
    qDebug().noquote() << QStringLiteral("Delivery store: %1 failed").arg(QLatin1String(what));
    if (isDamageCode(code) && m_db && !m_recovering) {
        damageFound();
        return;
    }
    if (m_onDisk)
        fail(message, true);
}

void DeliveryStore::damageFound()
{
    // What only memory holds goes into the new file: documents kept in
    // memory after a failed write and refusals not yet written. Removals
    // not yet written keep their documents out of it.
    m_recovering = true;
    std::vector<std::pair<quint64, Slot>> held;
    QVector<quint64> onDisk;
    for (std::map<quint64, Slot> &page : m_pages)
        for (auto &kv : page) {
            if (kv.second.inMemory)
                held.emplace_back(kv.first, kv.second);
            else
                onDisk << kv.first;
        }
    const quint64 nextSeq = m_nextSeq;
    moveAsideAndRecover(onDisk);
    m_pendingRemovals.clear();
    m_nextSeq = qMax(m_nextSeq, nextSeq);
    for (auto &kv : held) {
        m_bytes += kv.second.cost;
        m_pages[index(kv.second.page)].emplace(kv.first, std::move(kv.second));
    }
    for (const Refusal &r : qAsConst(m_refusedHeld)) {
        if (m_refusedCost.emplace(r.seq, costOf(r.payload.size())).second)
            m_bytes += costOf(r.payload.size());
    }
    if (m_db && prepareStatements()) {
        m_onDisk = true;
        m_error.clear();
        if (!writeOutHeld())
            writeFailed("writing out after damage");
    }
    m_recovering = false;
}

void DeliveryStore::flushSignals()
{
    if (m_failureToReport) {
        m_failureToReport = false;
        emit storageFailed(m_error);
    }
    if (m_restoredToReport) {
        m_restoredToReport = false;
        emit storageRestored();
    }
    if (m_droppedToReport > 0)
        emit dropped(std::exchange(m_droppedToReport, 0));
}

void DeliveryStore::committed()
{
    // A backlog going out commits at every post: its posts do not wait for
    // a checkpoint (tens of milliseconds of syncs) until the WAL is this long.
    if (m_walFrames >= ForcedCheckpointFrames)
        checkpoint();
    if (!m_checkpointTimer.isActive())
        m_checkpointTimer.start(m_checkpointDelay);
}

void DeliveryStore::makeDurable()
{
    m_checkpointTimer.stop();
    // Also after a failure: what was committed before it is in the WAL and
    // must not wait for the kernel's write-back.
    if (!m_db)
        return;
    if (!BackgroundSync::isSupported()) {
        checkpoint();
        return;
    }
    // Given back at the next quiet moment: rewriting the file while a
    // backlog goes out would hold its posts.
    m_spaceCheckDue = m_onDisk;
    // Every commit is in the WAL: syncing it makes them durable, on a thread
    // of its own, so that the documents arriving meanwhile do not wait for
    // the disk. The WAL is copied into the database file, with the syncs
    // that this takes, by checkpoint() (see quiet() and committed()).
    if (!m_logSync)
        m_logSync = std::make_unique<BackgroundSync>([this](int error) {
            QMetaObject::invokeMethod(
                this, [this, error] { logSyncFailed(error); }, Qt::QueuedConnection);
        });
    m_logSync->request(filePath() + QStringLiteral("-wal"));
    ++m_checkpointCount;
}

void DeliveryStore::logSyncFailed(int error)
{
    if (!m_db)
        return;
    qDebug().noquote()
        << QStringLiteral("Delivery store: sync of %1-wal failed: %2").arg(filePath(), qt_error_string(error));
    // The system tells of a failed write-back once: the commits in the WAL
    // may be missing on the disk, and the next sync would say nothing of
    // them. A full checkpoint copies the WAL into the database file from
    // SQLite's own reading of it and syncs both.
    if (fullCheckpoint())
        return;
    m_logUnsynced = true;
    const int code = sqlite3_extended_errcode(m_db);
    fail((code & 0xff) == SQLITE_OK ? filePath() + QStringLiteral(": ") + qt_error_string(error) : describeError(code),
         true);
    flushSignals();
}

bool DeliveryStore::fullCheckpoint()
{
    int logFrames = 0;
    int done = 0;
    return sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_FULL, &logFrames, &done) == SQLITE_OK;
}

void DeliveryStore::quiet()
{
    if (m_walFrames >= QuietCheckpointFrames)
        checkpoint();
    else if (std::exchange(m_spaceCheckDue, false) && m_onDisk)
        giveBackSpace();
}

void DeliveryStore::checkpoint()
{
    m_checkpointTimer.stop();
    if (!m_db || !m_onDisk)
        return;
    // Space given back first: the file shrinks as the checkpoint writes it.
    m_spaceCheckDue = false;
    giveBackSpace();
    int logFrames = 0;
    int done = 0;
    if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &done) == SQLITE_OK) {
        ++m_checkpointCount;
        // The next commit starts the WAL over.
        m_walFrames = 0;
    }
}

void DeliveryStore::giveBackSpace()
{
    if (!m_db)
        return;
    qint64 free = 0;
    qint64 pages = 0;
    {
        SqliteStatement freelist(m_db, "PRAGMA freelist_count");
        if (freelist && sqlite3_step(freelist.get()) == SQLITE_ROW)
            free = sqlite3_column_int64(freelist.get(), 0);
        SqliteStatement count(m_db, "PRAGMA page_count");
        if (count && sqlite3_step(count.get()) == SQLITE_ROW)
            pages = sqlite3_column_int64(count.get(), 0);
    }
    // Free pages are reused by the next documents. They go back to the file
    // system when they are most of the file and what is in use is little,
    // for VACUUM rewrites what is in use: once nothing waits, or a backlog
    // has gone out. While a page is held with much waiting, the space of
    // what flows on the other pages is reused instead.
    const qint64 used = pages - free;
    if (free < VacuumMinFreePages || free < used || used > VacuumMaxUsedPages)
        return;
    if (sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK)
        qDebug().noquote()
            << QStringLiteral("Delivery store: space not given back: %1").arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
}
DeliveryStore::Slot *DeliveryStore::find(quint64 seq, int *page)
{
    for (int p = 0; p < PageCount; ++p) {
        const auto it = m_pages[p].find(seq);
        if (it != m_pages[p].end()) {
            if (page)
                *page = p;
            return &it->second;
        }
    }
    return nullptr;
}

void DeliveryStore::forget(quint64 seq, int page)
{
    const auto it = m_pages[page].find(seq);
    if (it == m_pages[page].end())
        return;
    m_bytes -= it->second.cost;
    m_recentBytes -= it->second.recent.size();
    m_pages[page].erase(it);
}

qsizetype DeliveryStore::totalCount() const
{
    qsizetype total = 0;
    for (const std::map<quint64, Slot> &page : m_pages)
        total += qsizetype(page.size());
    return total;
}

QVector<quint64> DeliveryStore::seqs(Page page) const
{
    QVector<quint64> out;
    for (const auto &kv : m_pages[index(page)])
        out << kv.first;
    return out;
}

void DeliveryStore::makeRoom(qint64 needed)
{
    // The refused documents first, oldest first; then the waiting ones,
    // oldest first across pages.
    while (m_bytes + needed > m_byteBound && !m_refusedCost.empty()) {
        const auto oldest = m_refusedCost.begin();
        if (isOnDisk()) {
            SqliteStatement drop(m_db, "DELETE FROM refused WHERE seq = ?1");
            sqlite3_bind_int64(drop.get(), 1, sqlite3_int64(oldest->first));
            sqlite3_step(drop.get());
        }
        for (int i = 0; i < m_refusedHeld.size(); ++i)
            if (m_refusedHeld.at(i).seq == oldest->first)
                m_refusedHeld.remove(i--);
        m_bytes -= oldest->second;
        m_refusedCost.erase(oldest);
    }
    while (m_bytes + needed > m_byteBound && totalCount() > 0) {
        int oldestPage = -1;
        for (int p = 0; p < PageCount; ++p)
            if (!m_pages[p].empty()
                && (oldestPage < 0 || m_pages[p].begin()->first < m_pages[oldestPage].begin()->first))
                oldestPage = p;
        const quint64 seq = m_pages[oldestPage].begin()->first;
        const bool inMemory = m_pages[oldestPage].begin()->second.inMemory;
        forget(seq, oldestPage);
        if (!inMemory) {
            if (isOnDisk() && deleteWaiting(seq))
                m_roomMade << seq;
            else
                m_pendingRemovals << seq;
        }
        ++m_droppedToReport;
    }
}

quint64 DeliveryStore::append(Page page, const QByteArray &payload)
{
    maybeResume();
    const quint64 seq = m_nextSeq++;
    const qint64 cost = costOf(payload.size());
    Slot slot;
    slot.page = page;
    slot.cost = cost;

    bool stored = false;
    // A second try when the first found the file damaged and replaced it.
    for (int attempt = 0; attempt < 2 && !stored && isOnDisk(); ++attempt) {
        // The room made and the document, in one transaction: a crash
        // leaves both or neither.
        m_roomMade.clear();
        if (begin()) {
            makeRoom(cost);
            stored = insertWaiting(seq, page, payload) && commit();
        }
        if (stored) {
            committed();
            // Posted next, most often: kept for that, so that it need not be
            // read back.
            if (m_recentBytes + payload.size() <= m_recentBound) {
                slot.recent = payload;
                m_recentBytes += payload.size();
            }
        } else {
            // Rolled back: what was given up for room is still in the file.
            m_pendingRemovals << m_roomMade;
            writeFailed("append");
        }
        m_roomMade.clear();
    }
    if (!stored) {
        makeRoom(cost);
        slot.inMemory = true;
        slot.held = payload;
    }
    m_bytes += cost;
    m_pages[index(page)].emplace(seq, std::move(slot));
    flushSignals();
    return seq;
}

bool DeliveryStore::remove(quint64 seq)
{
    int page = 0;
    Slot *slot = find(seq, &page);
    if (!slot)
        return false;
    const bool inMemory = slot->inMemory;
    forget(seq, page);
    if (!inMemory) {
        if (isOnDisk() && deleteWaiting(seq)) {
            committed();
        } else {
            m_pendingRemovals << seq;
            if (isOnDisk())
                writeFailed("remove");
            else
                retryAfterFailure(false);
        }
    }
    flushSignals();
    return true;
}
bool DeliveryStore::setAside(quint64 seq, int status, const QString &answer)
{
    int page = 0;
    Slot *slot = find(seq, &page);
    if (!slot)
        return false;
    Refusal refusal;
    refusal.seq = seq;
    refusal.page = Page(page);
    refusal.status = status;
    refusal.answer = answer;
    refusal.at = QDateTime::currentDateTimeUtc();
    const qint64 cost = slot->cost;
    const bool inMemory = slot->inMemory;
    if (inMemory) {
        refusal.payload = slot->held;
    } else if (const std::optional<QByteArray> payload = readPayload(seq)) {
        refusal.payload = *payload;
    }
    forget(seq, page);

    bool stored = false;
    bool failed = false;
    if (isOnDisk()) {
        SqliteStatement keep(
            m_db, "INSERT INTO refused (seq, page, status, answer, at, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        SqliteStatement trim(
            m_db, "DELETE FROM refused WHERE seq NOT IN (SELECT seq FROM refused ORDER BY seq DESC LIMIT ?1)");
        const QByteArray answerText = answer.toUtf8();
        if (keep && trim && begin()) {
            sqlite3_bind_int64(keep.get(), 1, sqlite3_int64(seq));
            sqlite3_bind_int(keep.get(), 2, page);
            sqlite3_bind_int(keep.get(), 3, status);
            sqlite3_bind_text(keep.get(), 4, answerText.constData(), answerText.size(), SQLITE_STATIC);
            sqlite3_bind_int64(keep.get(), 5, refusal.at.toSecsSinceEpoch());
            sqlite3_bind_blob(keep.get(), 6, refusal.payload.constData(), refusal.payload.size(), SQLITE_STATIC);
            sqlite3_bind_int(trim.get(), 1, KeptRefusals);
            stored = sqlite3_step(keep.get()) == SQLITE_DONE && (inMemory || deleteWaiting(seq))
                && sqlite3_step(trim.get()) == SQLITE_DONE && commit();
        }
        if (stored)
            committed();
        else
            failed = true;
    }
    if (!stored) {
        if (!inMemory)
            m_pendingRemovals << seq;
        m_refusedHeld << refusal;
        while (m_refusedHeld.size() > KeptRefusals)
            m_refusedHeld.removeFirst();
    }
    m_refusedCost.emplace(seq, cost);
    m_bytes += cost;
    while (int(m_refusedCost.size()) > KeptRefusals) {
        m_bytes -= m_refusedCost.begin()->second;
        m_refusedCost.erase(m_refusedCost.begin());
    }
    // Once the books are right: a damaged file found here is replaced, and
    // what memory holds, this refusal included, goes into the new one.
    if (failed)
        writeFailed("setting a refused document aside");
    else if (!stored)
        retryAfterFailure(false);
    flushSignals();
    return true;
}

QVector<DeliveryStore::Refusal> DeliveryStore::refusals() const
{
    QVector<Refusal> out;
    if (m_db) {
        SqliteStatement rows(m_db, "SELECT seq, page, status, answer, at, data FROM refused ORDER BY seq");
        while (rows && sqlite3_step(rows.get()) == SQLITE_ROW) {
            Refusal r;
            r.seq = quint64(sqlite3_column_int64(rows.get(), 0));
            r.page = Page(sqlite3_column_int(rows.get(), 1));
            r.status = sqlite3_column_int(rows.get(), 2);
            r.answer = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(rows.get(), 3)),
                                         sqlite3_column_bytes(rows.get(), 3));
            r.at = QDateTime::fromSecsSinceEpoch(sqlite3_column_int64(rows.get(), 4), Qt::UTC);
            r.payload = QByteArray(static_cast<const char *>(sqlite3_column_blob(rows.get(), 5)),
                                   sqlite3_column_bytes(rows.get(), 5));
            out << r;
        }
    }
    for (const Refusal &r : m_refusedHeld)
        out << r;
    std::sort(out.begin(), out.end(), [](const Refusal &a, const Refusal &b) { return a.seq < b.seq; });
    while (out.size() > KeptRefusals)
        out.removeFirst();
    return out;
}

std::optional<DeliveryStore::Entry> DeliveryStore::entry(quint64 seq)
{
    int page = 0;
    Slot *slot = find(seq, &page);
    if (!slot)
        return std::nullopt;
    if (slot->inMemory)
        return Entry {seq, Page(page), slot->held};
    if (!slot->recent.isNull())
        return Entry {seq, Page(page), slot->recent};
    int code = SQLITE_OK;
    std::optional<QByteArray> payload = readPayload(seq, &code);
    if (!payload && isDamageCode(code) && !m_recovering) {
        // The file is damaged under us: what can be read moves into a new
        // one, and the document is looked for there.
        damageFound();
        flushSignals();
        slot = find(seq, &page);
        if (!slot)
            return std::nullopt;
        if (slot->inMemory)
            return Entry {seq, Page(page), slot->held};
        payload = readPayload(seq, &code);
    }
    if (payload)
        return Entry {seq, Page(page), std::move(*payload)};
    if (code != SQLITE_OK) {
        // The disk or memory failed, not the document: it stays, and is read
        // again at the next try.
        fail(describeError(code), true);
        flushSignals();
        return std::nullopt;
    }
    // Read and found not to match its checksum, or no longer in the file.
    qDebug().noquote() << QStringLiteral("Delivery store: document %1 no longer reads whole; given up").arg(seq);
    forget(seq, page);
    if (isOnDisk())
        deleteWaiting(seq);
    ++m_droppedToReport;
    flushSignals();
    return std::nullopt;
}

std::optional<DeliveryStore::Entry> DeliveryStore::head(Page page)
{
    return head(page, 0);
}

std::optional<DeliveryStore::Entry> DeliveryStore::head(Page page, quint64 after)
{
    while (hasAfter(page, after)) {
        const quint64 seq = m_pages[index(page)].upper_bound(after)->first;
        if (std::optional<Entry> e = entry(seq))
            return e;
        // Kept, but not readable now: the page waits.
        if (find(seq))
            return std::nullopt;
    }
    return std::nullopt;
}

bool DeliveryStore::maybeResume()
{
    if (m_onDisk || !m_resumable || m_failedAt.elapsed() < m_retryInterval)
        return false;
    m_failedAt.start();
    if (!m_db)
        return reopen();
    m_heldNotWrittenOut = !writeOutHeld();
    return !m_heldNotWrittenOut;
}

void DeliveryStore::retryAfterFailure(bool closing)
{
    if (m_onDisk || !m_resumable || !m_db)
        return;
    bool diskBack = false;
    if (!m_pendingRemovals.isEmpty()) {
        // The latest removal first, alone: a few pages, so that a document
        // the site took does not come back after a kill, even while the disk
        // has no room for what memory holds, and a disk that still fails
        // costs one small transaction.
        if (begin() && deleteWaiting(m_pendingRemovals.last()) && commit()) {
            m_pendingRemovals.removeLast();
            diskBack = true;
            bool ok = begin();
            for (const quint64 seq : qAsConst(m_pendingRemovals))
                ok = ok && deleteWaiting(seq);
            if (ok && commit())
                m_pendingRemovals.clear();
            else
                rollback();
            committed();
        } else {
            rollback();
        }
    }
    // What memory holds is written out once the disk takes writes again,
    // at the close, and otherwise at the interval: where the disk has taken
    // removals but had no room for it, it is not tried at every removal.
    if (!closing && !(diskBack && !m_heldNotWrittenOut) && m_failedAt.elapsed() < m_retryInterval)
        return;
    m_failedAt.start();
    m_heldNotWrittenOut = !writeOutHeld();
}

bool DeliveryStore::writeOutHeld()
{
    // After a failed sync the WAL is copied into the file first: the disk
    // counts as working again only once what it holds is durable.
    if (m_logUnsynced) {
        if (!fullCheckpoint())
            return false;
        m_logUnsynced = false;
    }
    if (!begin())
        return false;
    bool ok = true;
    for (const quint64 seq : qAsConst(m_pendingRemovals))
        ok = ok && deleteWaiting(seq);
    for (std::map<quint64, Slot> &page : m_pages)
        for (auto &kv : page)
            if (kv.second.inMemory)
                ok = ok && insertWaiting(kv.first, kv.second.page, kv.second.held);
    if (ok && !m_refusedHeld.isEmpty()) {
        SqliteStatement keep(m_db,
                             "INSERT OR REPLACE INTO refused (seq, page, status, answer, at, data) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        SqliteStatement trim(
            m_db, "DELETE FROM refused WHERE seq NOT IN (SELECT seq FROM refused ORDER BY seq DESC LIMIT ?1)");
        ok = keep && trim;
        for (const Refusal &r : qAsConst(m_refusedHeld)) {
            if (!ok)
                break;
            const QByteArray answerText = r.answer.toUtf8();
            sqlite3_bind_int64(keep.get(), 1, sqlite3_int64(r.seq));
            sqlite3_bind_int(keep.get(), 2, int(r.page));
            sqlite3_bind_int(keep.get(), 3, r.status);
            sqlite3_bind_text(keep.get(), 4, answerText.constData(), answerText.size(), SQLITE_STATIC);
            sqlite3_bind_int64(keep.get(), 5, r.at.toSecsSinceEpoch());
            sqlite3_bind_blob(keep.get(), 6, r.payload.constData(), r.payload.size(), SQLITE_STATIC);
            ok = sqlite3_step(keep.get()) == SQLITE_DONE;
            sqlite3_reset(keep.get());
        }
        if (ok) {
            sqlite3_bind_int(trim.get(), 1, KeptRefusals);
            ok = sqlite3_step(trim.get()) == SQLITE_DONE;
        }
    }
    if (!ok || !commit()) {
        rollback();
        return false;
    }
    m_refusedHeld.clear();
    for (std::map<quint64, Slot> &page : m_pages)
        for (auto &kv : page)
            if (kv.second.inMemory) {
                kv.second.inMemory = false;
                kv.second.held.clear();
            }
    m_pendingRemovals.clear();
    m_onDisk = true;
    m_error.clear();
    if (m_failureReported) {
        m_failureReported = false;
        m_restoredToReport = true;
    }
    committed();
    return true;
}
