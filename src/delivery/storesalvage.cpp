#include "storesalvage.h"

#include "filesync.h"
#include "sqlitestatement.h"
#include "storefile.h"
#include "waitingindex.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>

namespace {

// The check reports a page it could not read in its answer, not as its
// result: "unable to get the page. error code=266", or, for a page of a
// long payload, "failed to get page 12" without a code.
bool answerTellsOfAFailedRead(const QByteArray &answer)
{
    if (answer.contains("failed to get page"))
        return true;
    static const QByteArray marker("error code=");
    for (int at = answer.indexOf(marker); at >= 0; at = answer.indexOf(marker, at + 1)) {
        int end = at + marker.size();
        while (end < answer.size() && answer.at(end) >= '0' && answer.at(end) <= '9')
            ++end;
        bool ok = false;
        const int code = answer.mid(at + marker.size(), end - at - int(marker.size())).toInt(&ok);
        if (ok && !isDamageCode(code))
            return true;
    }
    return false;
}

// The new file's name until it takes the store's.
QString carriedPath(const QString &path)
{
    return path + QStringLiteral(".carried");
}

void removeWithItsFiles(const QString &path)
{
    for (const QString &suffix :
         {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
        QFile::remove(path + suffix);
}

// The entries made, renamed or removed in the folder of `path` so far are
// on the disk.
void syncFolderOf(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (const int error = syncFolder(folder))
        qDebug().noquote() << QStringLiteral("Sync of %1 failed: %2").arg(folder, qt_error_string(error));
}

} // namespace

quint32 payloadChecksum(const QByteArray &payload)
{
    return quint32(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(payload.constData()), uInt(payload.size())));
}

bool isDamageCode(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

FileCheck checkFile(sqlite3 *db, const QString &path, int *code)
{
    FileCheck verdict = FileCheck::Sound;
    // A disk that failed once may give the page back the next time; damage
    // stays.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SqliteStatement check(db, "PRAGMA quick_check");
        if (!check) {
            *code = sqlite3_extended_errcode(db);
            return isDamageCode(*code) ? FileCheck::Damaged : FileCheck::Unreadable;
        }
        const int step = sqlite3_step(check.get());
        if (step != SQLITE_ROW) {
            *code = sqlite3_extended_errcode(db);
            if (isDamageCode(*code))
                return FileCheck::Damaged;
            verdict = FileCheck::Unreadable;
            continue;
        }
        const auto *result = reinterpret_cast<const char *>(sqlite3_column_text(check.get(), 0));
        const QByteArray answer(result ? result : "no answer");
        if (answer == "ok") {
            *code = SQLITE_OK;
            return FileCheck::Sound;
        }
        qDebug().noquote()
            << QStringLiteral("Delivery store %1 fails its check: %2").arg(path, QString::fromUtf8(answer));
        if (answerTellsOfAFailedRead(answer)) {
            *code = SQLITE_IOERR_READ;
            verdict = FileCheck::Unreadable;
        } else {
            *code = SQLITE_CORRUPT;
            return FileCheck::Damaged;
        }
    }
    return verdict;
}

QString moveDamagedAside(const QString &path)
{
    // A name no earlier damaged file has: each one is kept for support.
    const QString stamp
        = path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString aside = stamp;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo::exists(aside + QStringLiteral("-wal")); ++n)
        aside = stamp + QLatin1Char('-') + QString::number(n);
    const bool moved = QFile::rename(path, aside);
    if (moved)
        QFile::rename(path + QStringLiteral("-wal"), aside + QStringLiteral("-wal"));
    else
        QFile::remove(path);
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    return moved ? aside : QString();
}

int carryReadableDocuments(const QString &damaged, sqlite3 *into, QVector<quint64> known, const QSet<quint64> &taken)
{
    sqlite3 *old = nullptr;
    if (damaged.isEmpty()
        || sqlite3_open_v2(QFile::encodeName(damaged).constData(), &old, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr)
            != SQLITE_OK) {
        sqlite3_close_v2(old);
        return 0;
    }
    int recovered = 0;
    {
        sqlite3_exec(old, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
        // Without the payloads, the table's own pages only: from both ends
        // up to the damaged part, so that one damaged place costs only the
        // documents listed there.
        for (const char *sql : {"SELECT seq FROM waiting ORDER BY seq", "SELECT seq FROM waiting ORDER BY seq DESC"}) {
            SqliteStatement listed(old, sql);
            while (listed && sqlite3_step(listed.get()) == SQLITE_ROW)
                known << quint64(sqlite3_column_int64(listed.get(), 0));
        }
        std::sort(known.begin(), known.end());
        known.erase(std::unique(known.begin(), known.end()), known.end());
        SqliteStatement rows(old, "SELECT page, crc, data FROM waiting WHERE seq = ?1");
        SqliteStatement insert(into, "INSERT INTO waiting (seq, page, crc, data) VALUES (?1, ?2, ?3, ?4)");
        if (rows && insert && sqlite3_exec(into, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            for (const quint64 seq : qAsConst(known)) {
                if (taken.contains(seq))
                    continue;
                sqlite3_bind_int64(rows.get(), 1, sqlite3_int64(seq));
                if (sqlite3_step(rows.get()) != SQLITE_ROW) {
                    sqlite3_reset(rows.get());
                    continue;
                }
                const int page = sqlite3_column_int(rows.get(), 0);
                const auto crc = quint32(sqlite3_column_int64(rows.get(), 1));
                const QByteArray data(static_cast<const char *>(sqlite3_column_blob(rows.get(), 2)),
                                      sqlite3_column_bytes(rows.get(), 2));
                sqlite3_reset(rows.get());
                if (page < 0 || page >= WaitingIndex::PageCount || payloadChecksum(data) != crc)
                    continue;
                sqlite3_bind_int64(insert.get(), 1, sqlite3_int64(seq));
                sqlite3_bind_int(insert.get(), 2, page);
                sqlite3_bind_int64(insert.get(), 3, crc);
                sqlite3_bind_blob(insert.get(), 4, data.constData(), data.size(), SQLITE_TRANSIENT);
                const int step = sqlite3_step(insert.get());
                sqlite3_reset(insert.get());
                if (step != SQLITE_DONE)
                    break;
                ++recovered;
            }
            if (sqlite3_exec(into, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
                if (!sqlite3_get_autocommit(into))
                    sqlite3_exec(into, "ROLLBACK", nullptr, nullptr, nullptr);
                recovered = 0;
            }
        }
    }
    sqlite3_close_v2(old);
    return recovered;
}

Salvage salvageDamaged(const QString &path, QVector<quint64> known, const QSet<quint64> &taken)
{
    // What an earlier salvage left half made.
    const QString carried = carriedPath(path);
    removeWithItsFiles(carried);
    Salvage salvage;
    bool made = false;
    {
        StoreFile file;
        if (file.open(carried, 0) == StoreFile::Ok) {
            salvage.recovered = carryReadableDocuments(path, file.handle(), std::move(known), taken);
            // Into the file itself, synced: the WAL goes at the close.
            made = file.fullCheckpoint();
        }
        if (!made)
            qDebug().noquote()
                << QStringLiteral("Delivery store %1: no new file: %2").arg(carried, file.reason(file.lastError()));
    }
    if (!made) {
        removeWithItsFiles(carried);
        salvage.recovered = 0;
    }
    syncFolderOf(path);
    salvage.aside = moveDamagedAside(path);
    syncFolderOf(path);
    if (made) {
        if (QFile::rename(carried, path)) {
            syncFolderOf(path);
        } else {
            qDebug().noquote() << QStringLiteral("Delivery store %1: not renamed to %2").arg(carried, path);
            removeWithItsFiles(carried);
            salvage.recovered = 0;
        }
    }
    return salvage;
}

void finishSalvage(const QString &path)
{
    const QString carried = carriedPath(path);
    if (QFileInfo::exists(path) || !QFileInfo::exists(carried))
        return;
    // What is left under the store's name is the damaged file's.
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    syncFolderOf(path);
    if (QFile::rename(carried, path))
        syncFolderOf(path);
}
