#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include <map>
#include <memory>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;
class BackgroundSync;

// The documents on their way to the results site, kept in an SQLite
// database from before their first post until the site has taken them, so
// that an uplink that drops for minutes, or a program that is closed or
// killed meanwhile, loses none of them. The payload is opaque bytes (the
// caller stores the encoded "data" field); the account never comes here,
// only the page and the data.
//
// One database file, fileName() in the folder given to open(), with two
// tables: "waiting" (sequence number, page, payload, CRC-32 of the payload)
// and "refused", the last KeptRefusals documents that the site refused for
// what they are, with the status and the site's answer, kept for support.
// Memory holds an index (sequence number, page, size) and the payloads of the
// latest documents, up to recentBound (4 MB): a document posted soon after it
// came is not read back. The others are read back when they are asked for.
//
// Durability: the database runs in WAL mode with synchronous=NORMAL. Each
// append() is its own transaction, committed before it returns: the WAL has
// the document in the kernel, so a killed program loses nothing it was told
// was stored. For a power cut, the WAL is made durable in groups: the first
// commit after the last group arms a timer (checkpointDelay(), 1 s by
// default) and when it fires, the WAL is synced on a thread of its own
// (BackgroundSync; a checkpoint where that is not supported), so that the
// publisher's thread never waits for the disk at that rate; also while the
// store has failed, for the commits made before. The WAL is copied into the
// database file (a checkpoint, with its syncs: tens of milliseconds) once it
// passes 16 MB, at the next quiet() moment, when the publisher has no post
// in flight; while a backlog goes out there is none, and the checkpoint
// waits until the WAL passes 256 MB. A power cut loses at most the commits
// since the last sync; SQLite's recovery brings the file back to a commit,
// never a torn state. A sync that
// fails is followed by a full checkpoint in the publisher's thread; if that
// fails too, the store has failed as after a failed write, and the disk
// counts as working again only once such a checkpoint has gone through.
// close() checkpoints whatever is left.
//
// Exclusive locking: the connection holds the file for as long as it is
// open, so that a second copy of the program on the same folder is refused
// (and works in memory) instead of sharing the documents. open() waits
// OpenBusyTimeout for a copy that is closing; past it, the file is tried
// again every retryInterval(), and once it opens, the documents it holds
// are numbered after those of this run and delivered as well.
//
// Bounded: the documents kept, waiting and refused, count their payload and
// one page of the database each; together they stay under byteBound()
// (1 GiB by default). Past it the refused documents go first, then the
// oldest waiting ones, by sequence number across pages, and dropped() tells
// how many of the waiting ones went. The space of documents gone is reused
// by the next ones, and given back to the file system (VACUUM, at open, at a
// checkpoint, and at a quiet() moment once a second) when it is more than
// half the file and at least 1 MB, and
// what is in use is at most 16 MB: once nothing waits, or a backlog has gone
// out. The file follows what waits, not the traffic.
//
// A damaged file (found by SQLite's quick check at open, or by SQLite while
// reading or writing it during the run) is moved aside under a name of its
// own with the time, the documents that can still be read whole are carried
// into a new file with those only memory held, and damaged() tells so once
// (storesalvage.h). A read that the disk failed is no damage: the check is
// run once more, and a document is kept. A payload is given up, with a
// debug line, only when it was read and no longer matches its checksum.
//
// When the folder cannot be used (cannot be made or written, disk full,
// another copy holds it), storageFailed() says so once with the system's
// reason and the store goes on in memory: documents then keep their payload
// in memory, under the same bound, so they are still posted live. A failed
// commit leaves nothing counted as on disk: the document is kept in memory
// instead. A read that fails (not a damaged file) is such a failure too:
// the document stays, and head() gives nothing until it reads. After a
// failure, appending tries the disk again at most once per retryInterval();
// a removal or a refusal writes itself out as soon as the disk takes it,
// and close() tries once more. When the disk works, what memory held
// (documents and refusals) is written out and storageRestored() is emitted.
//
// Used from one thread only, the publisher's, which also opens it: its
// timer is its child, and the connection never crosses threads.
class DeliveryStore : public QObject
{
    Q_OBJECT

public:
    // The site's update pages; the values are stored in the database.
    enum class Page : quint8 { Ranking = 0, Position = 1, Matches = 2 };
    Q_ENUM(Page)
    static constexpr int PageCount = 3;

    struct Entry
    {
        quint64 seq = 0;
        Page page = Page::Ranking;
        QByteArray payload;
    };

    struct Refusal
    {
        quint64 seq = 0;
        Page page = Page::Ranking;
        int status = 0;
        QString answer;
        QDateTime at;
        QByteArray payload;
    };

    static constexpr qint64 DefaultByteBound = qint64(1) << 30;
    static constexpr qint64 DefaultRecentBound = qint64(4) << 20;
    static constexpr int DefaultCheckpointDelay = 1000;
    // A full disk is seldom freed within seconds; trying too often would
    // flood the log with failures and recoveries.
    static constexpr int DefaultRetryInterval = 60000;
    static constexpr int KeptRefusals = 100;
    // How long open() waits for another copy that holds the file.
    static constexpr int OpenBusyTimeout = 2000;
    // What a document costs against the bound besides its payload.
    static constexpr qint64 RowOverhead = 4096;
    // Pages of 4 KB: space given back when this much is free and at most
    // that much in use.
    static constexpr qint64 VacuumMinFreePages = 256;
    static constexpr qint64 VacuumMaxUsedPages = 4096;

    static QString fileName() { return QStringLiteral("delivery.sqlite"); }

    explicit DeliveryStore(QObject *parent = nullptr);
    ~DeliveryStore() override;

    // Takes the database in the folder (both made if missing) and brings
    // back what an earlier run left: documents appended and not removed, in
    // order on each page, with their sequence numbers. False when the folder
    // cannot be used: errorString() says why, storageFailed() was emitted,
    // and the store works in memory. Entries of an earlier open() are let
    // go first.
    bool open(const QString &folder);
    // Checkpoints and closes the database; the store is then empty and
    // works in memory until the next open().
    void close();
    QString folder() const { return m_folder; }
    QString filePath() const;

    bool isOnDisk() const { return m_db != nullptr && m_onDisk; }
    // The system's reason why the disk is not used; empty while it is.
    QString errorString() const { return m_error; }

    // Applied from the next append() on.
    void setByteBound(qint64 bytes) { m_byteBound = bytes; }
    qint64 byteBound() const { return m_byteBound; }
    void setCheckpointDelay(int ms) { m_checkpointDelay = ms; }
    int checkpointDelay() const { return m_checkpointDelay; }
    void setRetryInterval(int ms) { m_retryInterval = ms; }
    // The payloads kept in memory from their append on, besides the disk's
    // copy, so that they are posted without being read back; 0 reads each
    // one back. Applied from the next append() on.
    void setRecentBound(qint64 bytes) { m_recentBound = bytes; }
    int retryInterval() const { return m_retryInterval; }

    // Stores a document for `page` and returns its sequence number, greater
    // than any the database holds. When this returns, the document is
    // committed (or in memory, see above) and may be posted. Oldest
    // documents are given up first if the bound requires it; a payload
    // larger than the bound alone is still kept, as the only one.
    quint64 append(Page page, const QByteArray &payload);
    // The site took the document (or the caller gives it up). False when
    // there is no such document, for instance one given up to the bound.
    bool remove(quint64 seq);
    // The site refused the document for what it is: it leaves the waiting
    // ones and is kept among the last refused, with the site's status and
    // answer.
    bool setAside(quint64 seq, int status, const QString &answer);
    // The refused documents kept, oldest first.
    QVector<Refusal> refusals() const;

    bool isEmpty(Page page) const { return m_pages[index(page)].empty(); }
    qsizetype count(Page page) const { return qsizetype(m_pages[index(page)].size()); }
    qsizetype totalCount() const;
    // What the documents kept count against the bound.
    qint64 bytes() const { return m_bytes; }
    // The sequence numbers waiting on a page, oldest first.
    QVector<quint64> seqs(Page page) const;

    // The oldest document of a page with its payload, read back from the
    // database. One that can no longer be read whole is given up with a
    // debug line and dropped(); the next one is given instead. Nothing when
    // the disk fails to give the oldest back: it stays, and storageFailed()
    // tells so once.
    std::optional<Entry> head(Page page);
    // The same, among the documents after `after` (the one the site just
    // took, not removed yet).
    std::optional<Entry> head(Page page, quint64 after);
    // Whether a document after `after` waits on the page.
    bool hasAfter(Page page, quint64 after) const
    {
        return m_pages[index(page)].upper_bound(after) != m_pages[index(page)].end();
    }
    std::optional<Entry> entry(quint64 seq);

    // Makes every commit so far durable now, in this thread, and copies the
    // WAL into the database file.
    void checkpoint();
    // Nothing waits on the store now: a checkpoint that is due is made.
    void quiet();
    // Groups of commits made durable so far, by checkpoint() or by the timer.
    int checkpointCount() const { return m_checkpointCount; }

signals:
    // Waiting documents given up before the site took them: the oldest, to
    // stay under the bound, or ones that could not be read back.
    void dropped(int count);
    // The disk is no longer used; emitted once until storageRestored().
    void storageFailed(const QString &error);
    void storageRestored();
    // The database was damaged: it was moved aside to `movedTo`, and
    // `recovered` documents could be carried into the new one.
    void damaged(const QString &movedTo, int recovered);

private:
    struct Slot
    {
        Page page = Page::Ranking;
        qint64 cost = 0;
        bool inMemory = false;
        QByteArray held;
        // A copy of what the disk holds, kept from the append on.
        QByteArray recent;
    };

    // WAL frames (pages of 4 KB) past which a checkpoint is made at the next
    // quiet(), and past which it is made at the next commit.
    static constexpr int QuietCheckpointFrames = 4096;
    static constexpr int ForcedCheckpointFrames = 65536;

    // Retries of a file that another copy held are never closer than this.
    static constexpr int MinReopenInterval = 100;

    static int index(Page page) { return int(page); }
    static qint64 costOf(qint64 size) { return size + RowOverhead; }
    Slot *find(quint64 seq, int *page = nullptr);

    static int walCommitted(void *store, sqlite3 *db, const char *name, int frames);
    bool openDatabase(const QString &path, int busyTimeout, QString *error, int *code);
    bool openFile(int busyTimeout);
    // The file that another copy held, opened at last: its documents join
    // this run's.
    bool reopen();
    bool loadIndex(int *code);
    void closeDatabase();
    bool prepareStatements();
    // `known`: documents the file should hold, besides those its table lists.
    void moveAsideAndRecover(QVector<quint64> known = {});
    void damageFound();
    bool writeOutHeld();
    sqlite3_stmt *prepare(const char *sql);
    bool exec(const char *sql);
    // Steps a statement without results once and resets it.
    bool run(sqlite3_stmt *stmt);
    bool begin();
    bool commit();
    void rollback();
    bool insertWaiting(quint64 seq, Page page, const QByteArray &payload);
    bool deleteWaiting(quint64 seq);
    // Nothing when the row is missing or no longer reads whole; `code` is
    // SQLite's error, if any.
    std::optional<QByteArray> readPayload(quint64 seq, int *code = nullptr);
    void forget(quint64 seq, int page);
    void makeRoom(qint64 needed);
    void writeFailed(const char *what);
    bool maybeResume();
    // At a removal, a refusal or the close, after a failure.
    void retryAfterFailure(bool closing);
    void logSyncFailed(int error);
    bool fullCheckpoint();
    void fail(const QString &message, bool resumable);
    void flushSignals();
    void committed();
    void makeDurable();
    void giveBackSpace();
    QString describeError(int code) const;

    QString m_folder;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_delete = nullptr;
    sqlite3_stmt *m_select = nullptr;
    // Each document's transaction, prepared once instead of parsed at every
    // append.
    sqlite3_stmt *m_begin = nullptr;
    sqlite3_stmt *m_commit = nullptr;
    std::map<quint64, Slot> m_pages[PageCount];
    // The refused documents kept, by sequence number, with their cost; held
    // here with their payload while the disk is not used.
    std::map<quint64, qint64> m_refusedCost;
    QVector<Refusal> m_refusedHeld;
    quint64 m_nextSeq = 1;
    qint64 m_bytes = 0;
    // Removed while the disk failed: deleted first when it works again.
    QVector<quint64> m_pendingRemovals;
    // Given up for room in the transaction under way.
    QVector<quint64> m_roomMade;

    qint64 m_byteBound = DefaultByteBound;
    qint64 m_recentBound = DefaultRecentBound;
    qint64 m_recentBytes = 0;
    int m_checkpointDelay = DefaultCheckpointDelay;
    int m_retryInterval = DefaultRetryInterval;

    bool m_onDisk = false;
    // Replacing a damaged file: a failure on the way is not another damage.
    bool m_recovering = false;
    bool m_resumable = false;
    QString m_error;
    QElapsedTimer m_failedAt;
    bool m_failureToReport = false;
    bool m_failureReported = false;
    bool m_restoredToReport = false;
    // The disk took removals after a failure, but not what memory holds.
    bool m_heldNotWrittenOut = false;
    // A sync of the WAL failed and no full checkpoint has gone through since.
    bool m_logUnsynced = false;
    int m_droppedToReport = 0;

    QTimer m_checkpointTimer;
    QTimer m_reopenTimer;
    std::unique_ptr<BackgroundSync> m_logSync;
    int m_checkpointCount = 0;
    // Frames in the WAL after the last commit.
    int m_walFrames = 0;
    // The timer has run since space was last looked at.
    bool m_spaceCheckDue = false;
};
