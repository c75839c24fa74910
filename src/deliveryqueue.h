#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

class QLockFile;

// The documents on their way to the results site, kept on disk from before
// their first post until the site has taken them, so that an uplink that
// drops for minutes, or a program that is closed or killed meanwhile, loses
// none of them. The payload is opaque bytes (the caller stores the encoded
// "data" field); the account never comes here, only the page and the data.
//
// On disk: append-only segment files "queue-NNNNNN.log" in one folder. Each
// starts with a 16-byte file header (magic "MXDQ", format version 1, the
// next sequence number to give when the file was started or cut back, a
// floor for the numbers given after a restart), then records, each a 32-byte
// header (magic "MXRC", type, page, payload length, CRC-32 of the payload,
// sequence number, CRC-32 of the header) and, for an entry, its payload. An
// entry record holds a document; a done record says that the entry with its
// sequence number has been taken by the site (or given up). Memory holds only
// an index: the payload is read back from the file when it is asked for.
//
// A segment is closed past a size and a new one started. Segments are
// deleted oldest first, and only once every entry in them is done: a done
// record always lies in the segment of its entry or a newer one, so it can
// never go while its entry stays. The worst that a crash can do is bring
// back an entry whose done record had not reached the disk: the site gets
// that document twice, never none. When nothing is left, the files are cut
// back to a bare header.
//
// Durability: append() returns once the record has been written to the
// kernel, so a killed program loses nothing it was told was stored. For a
// power cut, the writes are made durable in groups: the first write after a
// sync arms a timer (syncDelay(), 100 ms by default) and when it fires, the
// files written since are synced (fdatasync, and the folder after a file was
// made or deleted) in a worker thread, so that neither a burst of documents
// nor the thread that posts pays one sync per document. close() syncs what
// is left and waits. Done records and the cutting back of the files do not
// arm the timer by themselves: losing one of them costs a duplicate post,
// not a document.
//
// Reading back: a torn record at the end of a file (a write that a crash
// cut short) is skipped with a debug line and the file cut back before it;
// everything before it is read as written. Damage further in (a changed
// byte) costs only the records it hit: an entry whose payload does not match
// its checksum is skipped, and after a damaged header the reading goes on at
// the next whole record. A file of a later format is left alone and the
// queue works in memory.
//
// Bounded: the payloads of the live entries take at most byteBound() bytes
// (1 GiB by default). Past it the oldest entries, by sequence number across
// pages, are given up to make room, and dropped() tells how many.
//
// When the folder cannot be used (cannot be made or written, disk full,
// another instance holds it), storageFailed() says so once with the system's
// reason and the queue goes on in memory: entries then keep their payload in
// memory, under the same bound, so documents are still posted live. After a
// write failure, appending tries the disk again at most once per
// retryInterval(); when it works, the entries held in memory are written out
// and storageRestored() is emitted.
//
// Only one program may use a folder at a time: open() takes a lock file and
// fails while another live process holds it.
//
// Used from one thread only, the publisher's (its timers are its children).
class DeliveryQueue : public QObject
{
    Q_OBJECT

public:
    // The site's update pages; the values are stored in the files.
    enum class Page : quint8 { Ranking = 0, Position = 1, Matches = 2 };
    Q_ENUM(Page)
    static constexpr int PageCount = 3;

    struct Entry
    {
        quint64 seq = 0;
        Page page = Page::Ranking;
        QByteArray payload;
    };

    static constexpr qint64 DefaultByteBound = qint64(1) << 30;
    static constexpr qint64 DefaultSegmentLimit = qint64(64) << 20;
    static constexpr int DefaultSyncDelay = 100;
    // A full disk is seldom freed within seconds; trying too often would
    // flood the log with failures and recoveries.
    static constexpr int DefaultRetryInterval = 60000;

    explicit DeliveryQueue(QObject *parent = nullptr);
    ~DeliveryQueue() override;

    // Takes the folder (made if missing) and brings back what an earlier
    // run left: entries appended and not removed, in order on each page,
    // with their sequence numbers. False when the folder cannot be used:
    // errorString() says why, storageFailed() was emitted, and the queue
    // works in memory. Entries of an earlier open() are let go first.
    bool open(const QString &folder);
    // Syncs, releases the files and the lock; the queue is then empty and
    // works in memory until the next open().
    void close();
    QString folder() const { return m_folder; }

    bool isOnDisk() const { return m_onDisk; }
    // The system's reason why the disk is not used; empty while it is.
    QString errorString() const { return m_error; }

    // Applied from the next append() on (and at open()).
    void setByteBound(qint64 bytes) { m_byteBound = bytes; }
    qint64 byteBound() const { return m_byteBound; }
    void setSegmentLimit(qint64 bytes) { m_segmentLimit = bytes; }
    qint64 segmentLimit() const { return m_segmentLimit; }
    void setSyncDelay(int ms) { m_syncDelay = ms; }
    int syncDelay() const { return m_syncDelay; }
    void setRetryInterval(int ms) { m_retryInterval = ms; }
    int retryInterval() const { return m_retryInterval; }

    // Stores a document for `page` and returns its sequence number, greater
    // than any the folder has given before. When this returns, the record is
    // in the kernel (or in memory, see above) and the document may be
    // posted. Oldest entries are given up first if the bound requires it; a
    // payload larger than the bound alone is still kept, as the only entry.
    quint64 append(Page page, const QByteArray &payload);
    // The site took the entry (or the caller gives it up). False when there
    // is no such entry, for instance one already given up to the bound.
    bool remove(quint64 seq);

    bool isEmpty(Page page) const { return m_pages[index(page)].empty(); }
    qsizetype count(Page page) const { return qsizetype(m_pages[index(page)].size()); }
    qsizetype totalCount() const;
    // Payload bytes of the live entries, what the bound applies to.
    qint64 bytes() const { return m_bytes; }
    // The sequence numbers waiting on a page, oldest first.
    QVector<quint64> seqs(Page page) const;

    // The oldest entry of a page with its payload, read back from the file.
    // An entry that can no longer be read whole (its checksum does not
    // match) is given up with a debug line and dropped(); the next one is
    // given instead.
    std::optional<Entry> head(Page page);
    std::optional<Entry> entry(quint64 seq);

    // Makes every write so far durable now and waits for it.
    void sync();
    // Also true for done records alone, which wait for the next group.
    bool hasUnsyncedWrites() const;
    // Groups of writes made durable so far.
    int syncCount() const { return m_syncCount; }

signals:
    // Entries given up before the site took them: the oldest, to stay under
    // the bound, or ones that could not be read back.
    void dropped(int count);
    // The disk is no longer used; emitted once until storageRestored().
    void storageFailed(const QString &error);
    void storageRestored();

private:
    struct Segment
    {
        QString path;
        int fd = -1;
        qint64 size = 0;
        int live = 0;
        bool dirty = false;
    };

    struct Slot
    {
        Page page = Page::Ranking;
        quint32 segment = 0; // 0: the payload is held in memory
        qint64 offset = 0;
        quint32 length = 0;
        quint32 crc = 0;
        QByteArray held;
    };

    static int index(Page page) { return int(page); }
    Slot *find(quint64 seq, int *page = nullptr);

    int replaySegment(quint32 id, QString *error);
    bool createSegment(quint32 id);
    bool writeEntry(quint64 seq, Slot &slot, const QByteArray &payload);
    bool writeDone(quint64 seq);
    bool writeRecord(const char *header, const char *payload, qint64 length, bool armSync);
    void forget(quint64 seq, int page);
    void removeSlot(quint64 seq, int page);
    int makeRoom(qint64 needed, qsizetype keep);
    void deleteDoneSegments();
    void startAfresh();
    bool deleteSegment(std::map<quint32, Segment>::iterator it);
    bool maybeResume();
    void fail(const QString &message, bool resumable);
    void flushSignals();

    void markDirty(Segment &segment, bool arm);
    void armSync();
    void startSync();
    void takeSyncResults();

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    int m_dirFd = -1;
    bool m_dirDirty = false;
    std::map<quint32, Segment> m_segments;
    quint32 m_active = 0;
    // The next sequence number as the active file's header has it.
    quint64 m_activeHeaderSeq = 0;
    std::map<quint64, Slot> m_pages[PageCount];
    quint64 m_nextSeq = 1;
    qint64 m_bytes = 0;
    // Removed while the disk failed: their done records are written first
    // when it works again.
    QVector<quint64> m_pendingDone;

    qint64 m_byteBound = DefaultByteBound;
    qint64 m_segmentLimit = DefaultSegmentLimit;
    int m_syncDelay = DefaultSyncDelay;
    int m_retryInterval = DefaultRetryInterval;

    bool m_onDisk = false;
    bool m_resumable = false;
    QString m_error;
    QElapsedTimer m_failedAt;
    bool m_failureToReport = false;
    bool m_restoredToReport = false;
    int m_droppedToReport = 0;

    QTimer m_syncTimer;
    QThreadPool m_syncPool;
    int m_syncsInFlight = 0;
    int m_syncCount = 0;
    std::atomic<int> m_syncsDone {0};
    std::atomic<int> m_syncError {0};
};
