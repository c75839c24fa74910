#pragma once

#include "diskhealth.h"
#include "storefile.h"
#include "storeupkeep.h"
#include "waitingindex.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include <optional>

// The documents on their way to the results site, kept in an SQLite
// database from before their first post until the site has taken them, so
// that an uplink that drops for minutes, or a program that is closed or
// killed meanwhile, loses none of them. The payload is opaque bytes (the
// caller stores the encoded "data" field); the account never comes here,
// only the page and the data.
//
// The store plays four units and keeps none of their rules: the file
// (storefile.h), the books in memory with the bound and the refusals kept
// (waitingindex.h), the disk's health with what the operator is told of it
// (diskhealth.h), and the upkeep that makes commits durable and gives space
// back (storeupkeep.h). Here the file is opened, closed, reopened and, when
// damaged, replaced.
//
// When the folder cannot be used, the store goes on in memory under the
// same bound, so the documents are still posted live, and writes what
// memory held once the disk works again. A failed commit leaves nothing
// counted as on disk. A read that fails (not a damaged file) is such a
// failure too: the document stays, and head() gives nothing until it reads.
//
// A second copy of the program on the same folder is refused. open() waits
// OpenBusyTimeout for a copy that is closing; past it, the file is tried
// again every retryInterval(), and once it opens, the documents it holds
// are numbered after those of this run and delivered as well.
//
// A damaged file (found by SQLite's quick check at open, or by SQLite while
// reading or writing it during the run) is moved aside under a name of its
// own with the time, the documents that can still be read whole are carried
// into a new file, durable before it takes the store's name, and those only
// memory held follow; damaged() tells so once (storesalvage.h). A failure while the new file is made is no second
// damage. A payload is given up, with a debug line, only when it was read
// and no longer matches its checksum.
//
// Signals are emitted once the books are right, at the end of each public
// call; damaged() as soon as the new file is in place. Used from one thread
// only, the publisher's, which also opens it: its timers are its children,
// and the connection never crosses threads.
class DeliveryStore : public QObject
{
    Q_OBJECT

public:
    using Page = WaitingIndex::Page;
    static constexpr int PageCount = WaitingIndex::PageCount;
    using Entry = WaitingIndex::Entry;
    using Refusal = WaitingIndex::Refusal;

    static constexpr qint64 DefaultByteBound = WaitingIndex::DefaultByteBound;
    static constexpr qint64 DefaultRecentBound = WaitingIndex::DefaultRecentBound;
    static constexpr int DefaultCheckpointDelay = StoreUpkeep::DefaultDelay;
    static constexpr int DefaultRetryInterval = DiskHealth::DefaultRetryInterval;
    static constexpr int KeptRefusals = WaitingIndex::KeptRefusals;
    // How long open() waits for another copy that holds the file.
    static constexpr int OpenBusyTimeout = 2000;
    static constexpr qint64 RowOverhead = WaitingIndex::RowOverhead;
    static constexpr qint64 VacuumMinFreePages = StoreUpkeep::VacuumMinFreePages;
    static constexpr qint64 VacuumMaxUsedPages = StoreUpkeep::VacuumMaxUsedPages;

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
    QString filePath() const { return m_folder + QLatin1Char('/') + fileName(); }

    bool isOnDisk() const { return m_file.isOpen() && m_health.inUse(); }
    // The system's reason why the disk is not used; empty while it is.
    QString errorString() const { return m_health.error(); }

    // Applied from the next append() on.
    void setByteBound(qint64 bytes) { m_index.setByteBound(bytes); }
    qint64 byteBound() const { return m_index.byteBound(); }
    void setCheckpointDelay(int ms) { m_upkeep.setDelay(ms); }
    int checkpointDelay() const { return m_upkeep.delay(); }
    void setRetryInterval(int ms) { m_health.setRetryInterval(ms); }
    // The payloads kept in memory from their append on, besides the disk's
    // copy, so that they are posted without being read back; 0 reads each
    // one back. Applied from the next append() on.
    void setRecentBound(qint64 bytes) { m_index.setRecentBound(bytes); }
    int retryInterval() const { return m_health.retryInterval(); }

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
    QVector<Refusal> refusals() const { return m_index.refusals(m_file.readRefusals()); }

    bool isEmpty(Page page) const { return m_index.isEmpty(page); }
    qsizetype count(Page page) const { return m_index.count(page); }
    qsizetype totalCount() const { return m_index.totalCount(); }
    // What the documents kept count against the bound.
    qint64 bytes() const { return m_index.bytes(); }
    // The sequence numbers waiting on a page, oldest first.
    QVector<quint64> seqs(Page page) const { return m_index.seqs(page); }

    // The oldest document of a page with its payload, read back from the
    // database. One that can no longer be read whole is given up with a
    // debug line and dropped(); the next one is given instead. Nothing when
    // the disk fails to give the oldest back: it stays, and storageFailed()
    // tells so once.
    std::optional<Entry> head(Page page) { return head(page, 0); }
    // The same, among the documents after `after` (the one the site just
    // took, not removed yet).
    std::optional<Entry> head(Page page, quint64 after);
    // Whether a document after `after` waits on the page.
    bool hasAfter(Page page, quint64 after) const { return m_index.hasAfter(page, after); }
    std::optional<Entry> entry(quint64 seq);

    // Makes every commit so far durable now, in this thread, and copies the
    // WAL into the database file.
    void checkpoint() { m_upkeep.checkpoint(); }
    // Nothing waits on the store now: a checkpoint that is due is made.
    void quiet() { m_upkeep.quiet(); }
    // Groups of commits made durable so far, by checkpoint() or by the timer.
    int checkpointCount() const { return m_upkeep.checkpointCount(); }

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
    // Retries of a file that another copy held are never closer than this.
    static constexpr int MinReopenInterval = 100;

    qint64 now() const { return m_clock.elapsed(); }
    // The system's reason for SQLite's `code`, as the operator reads it.
    QString describeError(int code) const;

    // Opening, closing and replacing the file.
    bool openDatabase(int busyTimeout, QString *error, int *code);
    bool openFile(int busyTimeout);
    bool loadIndex(int *code);
    bool prepareStatements();
    void closeDatabase();
    // The file that another copy held, opened at last: its documents join
    // this run's.
    bool reopen();
    // `known`: documents the file should hold, besides those its table
    // lists; `taken`: documents the site took that it still lists.
    void moveAsideAndRecover(QVector<quint64> known, const QVector<quint64> &taken);
    void damageFound();

    // The normal path's steps.
    bool storeOnDisk(quint64 seq, Page page, const QByteArray &payload);
    // Gives up what the bound requires; returns the waiting documents
    // deleted from the file.
    QVector<quint64> makeRoom(qint64 needed);
    bool keepOnDisk(const Refusal &refusal, bool inMemory);
    // `recent`: a recent copy will do.
    std::optional<QByteArray> payloadOf(quint64 seq, const WaitingIndex::Slot &slot, bool recent, int *code);
    void giveUpUnreadable(quint64 seq);

    // After a failure.
    void maybeResume();
    // At a removal, a refusal or the close.
    void retryAfterFailure(bool closing);
    bool writeOutRemovals();
    bool writeOutHeld();
    void writeFailed(const char *what);
    void fail(const QString &message, bool resumable);
    // A sync of the WAL failed, and so did the checkpoint after it.
    void logUnsynced(int error);
    void flushSignals();

    QString m_folder;
    StoreFile m_file;
    WaitingIndex m_index;
    DiskHealth m_health;
    StoreUpkeep m_upkeep;
    QTimer m_reopenTimer;
    // The health's time.
    QElapsedTimer m_clock;
    // Replacing a damaged file: a failure on the way is not another damage.
    bool m_recovering = false;
};
