#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>
#include <qobjectdefs.h>

#include <map>
#include <optional>

// The delivery store's books, in memory: what waits on each page and what it
// costs against the bound, the documents the bound gives up, the refusals
// kept, and what memory holds that the file lacks.
//
// Each document is indexed by its sequence number, with its page and its
// cost: its payload and one page of the database (RowOverhead). The payload
// itself is held here only when the file could not take it, and otherwise
// as a recent copy, for the latest documents up to recentBound() (4 MB): a
// document posted soon after it came is not read back.
//
// Bounded: the documents kept, waiting and refused, stay under byteBound()
// (1 GiB by default) together. Past it the refused documents go first, then
// the oldest waiting ones, by sequence number across pages; those waiting
// are counted until takeGivenUp(). A payload larger than the bound alone is
// still kept, as the only one.
//
// The refused documents kept are the last KeptRefusals, for support. While
// the file is not written, the index also holds what memory has and the file
// lacks: the documents' payloads, the refusals, and the removals of
// documents the file still lists.
class WaitingIndex
{
    Q_GADGET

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

    struct Slot
    {
        Page page = Page::Ranking;
        qint64 cost = 0;
        // Not in the file: `held` is the only copy.
        bool inMemory = false;
        QByteArray held;
        // A copy of what the file holds, kept from the append on.
        QByteArray recent;
    };

    // What makeRoom() gave up that the file lists: its rows are deleted.
    struct GivenUp
    {
        QVector<quint64> refusals;
        QVector<quint64> documentsOnDisk;
    };

    static constexpr qint64 DefaultByteBound = qint64(1) << 30;
    static constexpr qint64 DefaultRecentBound = qint64(4) << 20;
    static constexpr int KeptRefusals = 100;
    // What a document costs against the bound besides its payload.
    static constexpr qint64 RowOverhead = 4096;

    static qint64 costOf(qint64 size) { return size + RowOverhead; }

    void setByteBound(qint64 bytes) { m_byteBound = bytes; }
    qint64 byteBound() const { return m_byteBound; }
    void setRecentBound(qint64 bytes) { m_recentBound = bytes; }
    qint64 recentBound() const { return m_recentBound; }

    // The next document's sequence number, greater than any given since the
    // numbers last started again.
    quint64 takeNumber() { return m_nextSeq++; }
    quint64 nextNumber() const { return m_nextSeq; }
    // For a file opened afresh: its rows set the numbers.
    void restartNumbers() { m_nextSeq = 1; }

    // A row of the file, read at open. A page this build does not know
    // keeps its number from coming back, and nothing else.
    void addFromFile(quint64 seq, int page, qint64 size);
    void addRefusedFromFile(quint64 seq, qint64 size);

    // A document the file took, with a recent copy while they fit.
    void addOnDisk(quint64 seq, Page page, const QByteArray &payload);
    // A document the file could not take: memory holds its only copy.
    void addHeld(quint64 seq, Page page, const QByteArray &payload);

    const Slot *find(quint64 seq, Page *page = nullptr) const;
    // Takes the document out of the books; nothing when there is no such
    // document.
    std::optional<Slot> take(quint64 seq);
    // Takes it out as a document given up, counted by takeGivenUp().
    void giveUp(quint64 seq);
    // Gives up what the bound requires before a document of cost `needed`
    // joins.
    GivenUp makeRoom(qint64 needed);
    // Waiting documents given up since the last call.
    int takeGivenUp();

    bool isEmpty(Page page) const { return m_pages[index(page)].empty(); }
    qsizetype count(Page page) const { return qsizetype(m_pages[index(page)].size()); }
    qsizetype totalCount() const;
    qint64 bytes() const { return m_bytes; }
    // The sequence numbers waiting on a page, oldest first.
    QVector<quint64> seqs(Page page) const;
    bool hasAfter(Page page, quint64 after) const
    {
        return m_pages[index(page)].upper_bound(after) != m_pages[index(page)].end();
    }
    std::optional<quint64> firstAfter(Page page, quint64 after) const;
    // The documents the file should hold, page by page.
    QVector<quint64> seqsOnDisk() const;

    // A refused document, out of the waiting ones already: counted with
    // `cost`, and kept here whole when `held`, as the file did not take it.
    void keepRefusal(const Refusal &refusal, qint64 cost, bool held);
    // The refusals kept, those `onDisk` and those held, oldest first.
    QVector<Refusal> refusals(QVector<Refusal> onDisk) const;
    const QVector<Refusal> &heldRefusals() const { return m_refusedHeld; }

    // Removals the file has not taken: their documents are still in it.
    const QVector<quint64> &pendingRemovals() const { return m_pendingRemovals; }
    void removalPending(quint64 seq) { m_pendingRemovals << seq; }
    void removalsPending(const QVector<quint64> &seqs) { m_pendingRemovals << seqs; }
    void lastRemovalWritten() { m_pendingRemovals.removeLast(); }
    void removalsWritten() { m_pendingRemovals.clear(); }
    // Calls f(seq, slot) for each document whose only copy memory holds.
    template<typename F> void forEachHeld(F f) const
    {
        for (const std::map<quint64, Slot> &page : m_pages)
            for (const auto &kv : page)
                if (kv.second.inMemory)
                    f(kv.first, kv.second);
    }
    // What memory held went into the file: documents, refusals, removals.
    void heldWrittenOut();
    // What memory holds that the file lacks, with the numbering: to be
    // taken into the books of a new file.
    WaitingIndex heldOnly() const;

    // Every document, refusal and removal is let go. The numbers given stay
    // given, the bounds stay, and so does the count of those given up, to
    // be told.
    void clear();
    // Hands over the books with their numbering and starts afresh, with the
    // same bounds.
    WaitingIndex takeAll();
    // Every number moves up by `by`, the next one's too.
    void renumber(quint64 by);
    // Documents and refusals of `other` join these; the numbering goes on
    // after both. Its removals are dropped: they were of another file.
    void takeIn(WaitingIndex &&other);

private:
    static int index(Page page) { return int(page); }
    // The one place the limit of kept refusals applies: of `kept`, oldest
    // first, those before the last KeptRefusals go, each told to `dropped`.
    template<typename Kept, typename Dropped> static void keepNewest(Kept &kept, Dropped dropped)
    {
        while (qsizetype(kept.size()) > KeptRefusals) {
            dropped(*kept.begin());
            kept.erase(kept.begin());
        }
    }
    Slot detach(std::map<quint64, Slot>::iterator it, int page);

    std::map<quint64, Slot> m_pages[PageCount];
    // The refused documents kept, by sequence number, with their cost; held
    // in m_refusedHeld too, with their payload, while the file lacks them.
    std::map<quint64, qint64> m_refusedCost;
    QVector<Refusal> m_refusedHeld;
    QVector<quint64> m_pendingRemovals;
    quint64 m_nextSeq = 1;
    qint64 m_bytes = 0;
    qint64 m_recentBytes = 0;
    int m_givenUp = 0;
    qint64 m_byteBound = DefaultByteBound;
    qint64 m_recentBound = DefaultRecentBound;
};
