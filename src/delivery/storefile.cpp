#include "storefile.h"

#include "errortext.h"
#include "sqlitestatement.h"
#include "storesalvage.h"

#include <QFile>

#include <sqlite3.h>

#include <cerrno>

namespace {

const char *const Schema = "CREATE TABLE IF NOT EXISTS waiting ("
                           " seq INTEGER PRIMARY KEY, page INTEGER NOT NULL, crc INTEGER NOT NULL,"
                           " data BLOB NOT NULL);"
                           "CREATE TABLE IF NOT EXISTS refused ("
                           " seq INTEGER PRIMARY KEY, page INTEGER NOT NULL, status INTEGER NOT NULL,"
                           " answer TEXT NOT NULL, at INTEGER NOT NULL, data BLOB NOT NULL);";

} // namespace

bool StoreFile::isBusy(int code)
{
    return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

StoreFile::~StoreFile()
{
    close();
}

int StoreFile::open(const QString &path, int busyTimeout)
{
    m_path = path;
    int code = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK)
        return code;
    sqlite3_extended_result_codes(m_db, 1);
    // A program started again at once finds the file still held while the
    // one before it closes its store.
    sqlite3_busy_timeout(m_db, busyTimeout);
    // The lock is taken by the first transaction and kept; the WAL index
    // then lives in memory, without a shared-memory file. No auto_vacuum:
    // its pointer map costs every commit a page or two more, and space is
    // given back by rewriting the file when little is in use (see
    // storeupkeep.h). It only takes on a file without tables, so before the
    // schema; a file made with another setting takes it at its next VACUUM.
    const char *const setup = "PRAGMA locking_mode=EXCLUSIVE;"
                              "PRAGMA auto_vacuum=NONE;"
                              "PRAGMA journal_mode=WAL;"
                              "PRAGMA synchronous=NORMAL;"
                              "PRAGMA secure_delete=OFF;"
                              "PRAGMA wal_autocheckpoint=0;"
                              "PRAGMA journal_size_limit=16777216;"
                              "BEGIN IMMEDIATE;";
    code = sqlite3_exec(m_db, setup, nullptr, nullptr, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_exec(m_db, Schema, nullptr, nullptr, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return sqlite3_extended_errcode(m_db);
    // The caller decides when the WAL is copied into the database file;
    // SQLite only tells how long the WAL is.
    m_walFrames = 0;
    sqlite3_wal_hook(m_db, &StoreFile::walCommitted, this);
    return SQLITE_OK;
}

int StoreFile::walCommitted(void *file, sqlite3 *, const char *, int frames)
{
    static_cast<StoreFile *>(file)->m_walFrames = frames;
    return SQLITE_OK;
}

bool StoreFile::prepareStatements()
{
    m_insert = prepare("INSERT INTO waiting (seq, page, crc, data) VALUES (?1, ?2, ?3, ?4)");
    m_delete = prepare("DELETE FROM waiting WHERE seq = ?1");
    m_select = prepare("SELECT crc, data FROM waiting WHERE seq = ?1");
    m_begin = prepare("BEGIN IMMEDIATE");
    m_commit = prepare("COMMIT");
    return m_insert && m_delete && m_select && m_begin && m_commit;
}

void StoreFile::close()
{
    sqlite3_finalize(m_insert);
    sqlite3_finalize(m_delete);
    sqlite3_finalize(m_select);
    sqlite3_finalize(m_begin);
    sqlite3_finalize(m_commit);
    m_insert = m_delete = m_select = m_begin = m_commit = nullptr;
    if (m_db) {
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        // Closing the last connection checkpoints and deletes the WAL.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

int StoreFile::lastError() const
{
    return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_ERROR;
}

QString StoreFile::reason(int code) const
{
    // SQLite keeps no system error for a full disk.
    if ((code & 0xff) == SQLITE_FULL)
        return m_path + QStringLiteral(": ") + standardErrorText(ENOSPC);
    const int system = m_db ? sqlite3_system_errno(m_db) : 0;
    return m_path + QStringLiteral(": ") + (system != 0 ? qt_error_string(system) : message(code));
}

QString StoreFile::message(int code) const
{
    return QString::fromUtf8(m_db && sqlite3_errcode(m_db) != SQLITE_OK ? sqlite3_errmsg(m_db) : sqlite3_errstr(code));
}

sqlite3_stmt *StoreFile::prepare(const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

bool StoreFile::exec(const char *sql)
{
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool StoreFile::run(sqlite3_stmt *stmt)
{
    const int result = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return result == SQLITE_DONE;
}

bool StoreFile::begin()
{
    // Before the statements are prepared (while a file is opened or
    // recovered), parsed each time.
    return m_begin ? run(m_begin) : exec("BEGIN IMMEDIATE");
}

bool StoreFile::commit()
{
    return m_commit ? run(m_commit) : exec("COMMIT");
}

void StoreFile::rollback()
{
    if (m_db && !sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool StoreFile::insertWaiting(quint64 seq, WaitingIndex::Page page, const QByteArray &payload)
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

bool StoreFile::deleteWaiting(quint64 seq)
{
    sqlite3_bind_int64(m_delete, 1, sqlite3_int64(seq));
    const int step = sqlite3_step(m_delete);
    sqlite3_reset(m_delete);
    return step == SQLITE_DONE;
}

bool StoreFile::deleteWaiting(const QVector<quint64> &seqs)
{
    bool ok = begin();
    for (const quint64 seq : seqs)
        ok = ok && deleteWaiting(seq);
    if (ok && commit())
        return true;
    rollback();
    return false;
}

std::optional<QByteArray> StoreFile::readPayload(quint64 seq, int *code)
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
    } else if (step != SQLITE_DONE && code) {
        *code = sqlite3_extended_errcode(m_db);
    }
    sqlite3_reset(m_select);
    return payload;
}

bool StoreFile::readIndex(WaitingIndex &index, int *code)
{
    SqliteStatement rows(m_db, "SELECT seq, page, length(data) FROM waiting ORDER BY seq");
    if (!rows) {
        *code = sqlite3_extended_errcode(m_db);
        return false;
    }
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW)
        index.addFromFile(quint64(sqlite3_column_int64(rows.get(), 0)), sqlite3_column_int(rows.get(), 1),
                          sqlite3_column_int64(rows.get(), 2));
    if (step != SQLITE_DONE) {
        *code = sqlite3_extended_errcode(m_db);
        return false;
    }
    SqliteStatement refused(m_db, "SELECT seq, length(data) FROM refused ORDER BY seq");
    if (!refused) {
        *code = sqlite3_extended_errcode(m_db);
        return false;
    }
    while ((step = sqlite3_step(refused.get())) == SQLITE_ROW)
        index.addRefusedFromFile(quint64(sqlite3_column_int64(refused.get(), 0)),
                                 sqlite3_column_int64(refused.get(), 1));
    if (step != SQLITE_DONE) {
        *code = sqlite3_extended_errcode(m_db);
        return false;
    }
    *code = SQLITE_OK;
    return true;
}

bool StoreFile::writeHeld(const WaitingIndex &index)
{
    bool ok = begin();
    for (const quint64 seq : index.pendingRemovals())
        ok = ok && deleteWaiting(seq);
    index.forEachHeld(
        [&](quint64 seq, const WaitingIndex::Slot &slot) { ok = ok && insertWaiting(seq, slot.page, slot.held); });
    if (ok && !index.heldRefusals().isEmpty())
        ok = keepRefusals(index.heldRefusals());
    if (ok && commit())
        return true;
    rollback();
    return false;
}

bool StoreFile::keepRefusals(const QVector<WaitingIndex::Refusal> &refusals)
{
    SqliteStatement keep(m_db,
                         "INSERT OR REPLACE INTO refused (seq, page, status, answer, at, data) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    SqliteStatement trim(m_db,
                         "DELETE FROM refused WHERE seq NOT IN (SELECT seq FROM refused ORDER BY seq DESC LIMIT ?1)");
    if (!keep || !trim)
        return false;
    for (const WaitingIndex::Refusal &r : refusals) {
        const QByteArray answerText = r.answer.toUtf8();
        sqlite3_bind_int64(keep.get(), 1, sqlite3_int64(r.seq));
        sqlite3_bind_int(keep.get(), 2, int(r.page));
        sqlite3_bind_int(keep.get(), 3, r.status);
        sqlite3_bind_text(keep.get(), 4, answerText.constData(), answerText.size(), SQLITE_STATIC);
        sqlite3_bind_int64(keep.get(), 5, r.at.toSecsSinceEpoch());
        sqlite3_bind_blob(keep.get(), 6, r.payload.constData(), r.payload.size(), SQLITE_STATIC);
        if (!run(keep.get()))
            return false;
    }
    sqlite3_bind_int(trim.get(), 1, WaitingIndex::KeptRefusals);
    return sqlite3_step(trim.get()) == SQLITE_DONE;
}

void StoreFile::deleteRefused(quint64 seq)
{
    SqliteStatement drop(m_db, "DELETE FROM refused WHERE seq = ?1");
    sqlite3_bind_int64(drop.get(), 1, sqlite3_int64(seq));
    sqlite3_step(drop.get());
}

QVector<WaitingIndex::Refusal> StoreFile::readRefusals() const
{
    QVector<WaitingIndex::Refusal> out;
    if (!m_db)
        return out;
    SqliteStatement rows(m_db, "SELECT seq, page, status, answer, at, data FROM refused ORDER BY seq");
    while (rows && sqlite3_step(rows.get()) == SQLITE_ROW) {
        WaitingIndex::Refusal r;
        r.seq = quint64(sqlite3_column_int64(rows.get(), 0));
        r.page = WaitingIndex::Page(sqlite3_column_int(rows.get(), 1));
        r.status = sqlite3_column_int(rows.get(), 2);
        r.answer = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(rows.get(), 3)),
                                     sqlite3_column_bytes(rows.get(), 3));
        r.at = QDateTime::fromSecsSinceEpoch(sqlite3_column_int64(rows.get(), 4), Qt::UTC);
        r.payload = QByteArray(static_cast<const char *>(sqlite3_column_blob(rows.get(), 5)),
                               sqlite3_column_bytes(rows.get(), 5));
        out << r;
    }
    return out;
}

int StoreFile::renumber(quint64 by)
{
    // In two steps: no number is taken twice on the way.
    SqliteStatement negate(m_db, "UPDATE waiting SET seq = -seq");
    SqliteStatement renumber(m_db, "UPDATE waiting SET seq = ?1 - seq");
    SqliteStatement negateRefused(m_db, "UPDATE refused SET seq = -seq");
    SqliteStatement renumberRefused(m_db, "UPDATE refused SET seq = ?1 - seq");
    bool ok = negate && renumber && negateRefused && renumberRefused && begin();
    if (ok) {
        sqlite3_bind_int64(renumber.get(), 1, sqlite3_int64(by));
        sqlite3_bind_int64(renumberRefused.get(), 1, sqlite3_int64(by));
        ok = sqlite3_step(negate.get()) == SQLITE_DONE && sqlite3_step(renumber.get()) == SQLITE_DONE
            && sqlite3_step(negateRefused.get()) == SQLITE_DONE && sqlite3_step(renumberRefused.get()) == SQLITE_DONE
            && commit();
    }
    if (ok)
        return SQLITE_OK;
    const int code = sqlite3_extended_errcode(m_db);
    rollback();
    return code;
}

bool StoreFile::checkpoint()
{
    int logFrames = 0;
    int done = 0;
    if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &done) != SQLITE_OK)
        return false;
    m_walFrames = 0;
    return true;
}

bool StoreFile::fullCheckpoint()
{
    int logFrames = 0;
    int done = 0;
    return sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_FULL, &logFrames, &done) == SQLITE_OK;
}

qint64 StoreFile::pragma(const char *sql) const
{
    SqliteStatement value(m_db, sql);
    return value && sqlite3_step(value.get()) == SQLITE_ROW ? sqlite3_column_int64(value.get(), 0) : 0;
}

qint64 StoreFile::freePages() const
{
    return pragma("PRAGMA freelist_count");
}

qint64 StoreFile::pageCount() const
{
    return pragma("PRAGMA page_count");
}

bool StoreFile::vacuum()
{
    return sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
}
