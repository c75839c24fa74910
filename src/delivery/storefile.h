#pragma once

#include "waitingindex.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// The delivery store's SQLite file: its settings, statements, transactions,
// rows, checkpoints and VACUUM. It hands SQLite's codes and reasons back and
// decides nothing.
//
// Two tables: "waiting" (sequence number, page, payload, CRC-32 of the
// payload) and "refused", the documents that the site refused for what they
// are, with the status and the site's answer, kept for support.
//
// The file runs in WAL mode with synchronous=NORMAL: a commit is in the
// kernel when it returns, and the WAL is made durable and copied into the
// file by the caller (see storeupkeep.h); walFrames() tells how long it is.
// The connection holds the file with an exclusive lock for as long as it is
// open, so that a second copy of the program is refused instead of sharing
// the documents.
class StoreFile
{
public:
    // SQLite's code for success; the lower byte of a code is its primary one.
    static constexpr int Ok = 0;
    static bool isBusy(int code);

    StoreFile() = default;
    ~StoreFile();
    StoreFile(const StoreFile &) = delete;
    StoreFile &operator=(const StoreFile &) = delete;

    // Opens or makes the database at `path`, waiting up to `busyTimeout` ms
    // for a copy that holds it. SQLite's code; on a failure the connection
    // stays until close(), so that reason() can tell why.
    int open(const QString &path, int busyTimeout);
    // The statements of each document, prepared once; until then begin()
    // and commit() are parsed each time.
    bool prepareStatements();
    void close();
    bool isOpen() const { return m_db != nullptr; }
    QString path() const { return m_path; }
    // For the salvage of a damaged file (storesalvage.h).
    sqlite3 *handle() const { return m_db; }

    // SQLite's extended code of the last failure.
    int lastError() const;
    // The file's path with the system's words for `code` where the file
    // system failed (a full disk, no right to write), SQLite's otherwise.
    QString reason(int code) const;
    // SQLite's own words for the last failure, or for `code`.
    QString message(int code) const;

    bool begin();
    bool commit();
    void rollback();

    bool insertWaiting(quint64 seq, WaitingIndex::Page page, const QByteArray &payload);
    bool deleteWaiting(quint64 seq);
    // All of them, in a transaction of their own, rolled back on a failure.
    bool deleteWaiting(const QVector<quint64> &seqs);
    // Nothing when the row is missing or no longer reads whole; `code` is
    // SQLite's error, if any.
    std::optional<QByteArray> readPayload(quint64 seq, int *code = nullptr);
    // Every row's sequence number, page and size, into `index`. False, with
    // `code`, when the rows could not all be read.
    bool readIndex(WaitingIndex &index, int *code);
    // What `index` holds that the file lacks: its removals, documents and
    // refusals, in a transaction of its own, rolled back on a failure.
    bool writeHeld(const WaitingIndex &index);

    // Inserts or replaces the refusals, then keeps only the last
    // WaitingIndex::KeptRefusals.
    bool keepRefusals(const QVector<WaitingIndex::Refusal> &refusals);
    void deleteRefused(quint64 seq);
    QVector<WaitingIndex::Refusal> readRefusals() const;

    // Every sequence number, waiting and refused, moves up by `by`, in one
    // transaction. SQLite's code; on a failure the transaction is rolled
    // back.
    int renumber(quint64 by);

    // WAL frames (pages of 4 KB) after the last commit.
    int walFrames() const { return m_walFrames; }
    // Copies what it can of the WAL into the file without waiting for
    // readers; the next commit starts the WAL over.
    bool checkpoint();
    // Copies the whole WAL into the file and syncs both.
    bool fullCheckpoint();
    qint64 freePages() const;
    qint64 pageCount() const;
    bool vacuum();

private:
    static int walCommitted(void *file, sqlite3 *db, const char *name, int frames);
    sqlite3_stmt *prepare(const char *sql);
    bool exec(const char *sql);
    // Steps a statement without results once and resets it.
    static bool run(sqlite3_stmt *stmt);
    qint64 pragma(const char *sql) const;

    QString m_path;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_delete = nullptr;
    sqlite3_stmt *m_select = nullptr;
    // Each document's transaction, prepared once instead of parsed at every
    // append.
    sqlite3_stmt *m_begin = nullptr;
    sqlite3_stmt *m_commit = nullptr;
    int m_walFrames = 0;
};
