/*
 * Keeps one ordered map per page, with the smallest sequence number first, and a running byte
 * total that rises and falls with the maps. Documents enter through the add functions, each with a
 * cost, and leave through detach(), which take(), giveUp() and makeRoom() share. makeRoom() is
 * called before a document joins, and its result names the rows to delete from the file, as
 * nothing here touches the disk. For a change of file, heldOnly() or takeAll() hands books over,
 * renumber() shifts their numbers and takeIn() merges them.
 */
#include "waitingindex.h"

#include <algorithm>
#include <utility>

void WaitingIndex::addFromFile(quint64 seq, int page, qint64 size)
{
    m_nextSeq = qMax(m_nextSeq, seq + 1);
    if (page < 0 || page >= PageCount)
        return;
    // No recent copy is made here, so the slot counts in m_bytes but adds nothing to
    // m_recentBytes.
    Slot slot;
    slot.page = Page(page);
    slot.cost = costOf(size);
    m_bytes += slot.cost;
    m_pages[page].emplace(seq, std::move(slot));
}

void WaitingIndex::addRefusedFromFile(quint64 seq, qint64 size)
{
    m_nextSeq = qMax(m_nextSeq, seq + 1);
    const qint64 cost = costOf(size);
    m_refusedCost.emplace(seq, cost);
    m_bytes += cost;
}

void WaitingIndex::addOnDisk(quint64 seq, Page page, const QByteArray &payload)
{
    Slot slot;
    slot.page = page;
    slot.cost = costOf(payload.size());
    // Posted next, most often: kept for that, so that it need not be read
    // back.
    if (m_recentBytes + payload.size() <= m_recentBound) {
        // Once the bound is full, later documents go without a copy until taken ones free room.
        // With a bound of 100 and 80 in use, a payload of 30 is left out, and one of 20 still
        // fits.
        slot.recent = payload;
        m_recentBytes += payload.size();
    }
    m_bytes += slot.cost;
    m_pages[index(page)].emplace(seq, std::move(slot));
}

void WaitingIndex::addHeld(quint64 seq, Page page, const QByteArray &payload)
{
    Slot slot;
    slot.page = page;
    slot.cost = costOf(payload.size());
    slot.inMemory = true;
    slot.held = payload;
    m_bytes += slot.cost;
    m_pages[index(page)].emplace(seq, std::move(slot));
}

const WaitingIndex::Slot *WaitingIndex::find(quint64 seq, Page *page) const
{
    for (int p = 0; p < PageCount; ++p) {
        const auto it = m_pages[p].find(seq);
        if (it != m_pages[p].end()) {
            if (page)
                *page = Page(p);
            return &it->second;
        }
    }
    return nullptr;
}

// The totals are lowered before the slot is moved from, as the move may leave its byte arrays
// empty. A held document has no recent copy, so it takes 0 off m_recentBytes.
WaitingIndex::Slot WaitingIndex::detach(std::map<quint64, Slot>::iterator it, int page)
{
    m_bytes -= it->second.cost;
    m_recentBytes -= it->second.recent.size();
    Slot slot = std::move(it->second);
    m_pages[page].erase(it);
    return slot;
}

std::optional<WaitingIndex::Slot> WaitingIndex::take(quint64 seq)
{
    for (int p = 0; p < PageCount; ++p) {
        const auto it = m_pages[p].find(seq);
        if (it != m_pages[p].end())
            return detach(it, p);
    }
    return std::nullopt;
}

void WaitingIndex::giveUp(quint64 seq)
{
    if (take(seq))
        ++m_givenUp;
}

WaitingIndex::GivenUp WaitingIndex::makeRoom(qint64 needed)
{
    // With a bound of 20000 and three waiting documents of cost 5096 (15288 in all), a fourth of
    // the same cost would make 20384: the oldest goes, and 10192 + 5096 fits. When nothing is left
    // to give up, both loops end even if `needed` alone is above the bound.
    GivenUp givenUp;
    // The refused documents first, oldest first; then the waiting ones,
    // oldest first across pages.
    while (m_bytes + needed > m_byteBound && !m_refusedCost.empty()) {
        const auto oldest = m_refusedCost.begin();
        givenUp.refusals << oldest->first;
        // Stepping back after a removal keeps the element that slid into this place from being
        // skipped.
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
        // Each map is sorted by number, so comparing the first keys is enough to find the oldest
        // document of all pages. One held only in memory has no row and is not listed for
        // deletion.
        const auto oldest = m_pages[oldestPage].begin();
        if (!oldest->second.inMemory)
            givenUp.documentsOnDisk << oldest->first;
        detach(oldest, oldestPage);
        ++m_givenUp;
    }
    return givenUp;
}

int WaitingIndex::takeGivenUp()
{
    return std::exchange(m_givenUp, 0);
}

qsizetype WaitingIndex::totalCount() const
{
    qsizetype total = 0;
    for (const std::map<quint64, Slot> &page : m_pages)
        total += qsizetype(page.size());
    return total;
}

QVector<quint64> WaitingIndex::seqs(Page page) const
{
    QVector<quint64> out;
    for (const auto &kv : m_pages[index(page)])
        out << kv.first;
    return out;
}

std::optional<quint64> WaitingIndex::firstAfter(Page page, quint64 after) const
{
    // The number `after` need not be in the books any more: the search goes by value, so a caller
    // can go on from a document already taken.
    const auto it = m_pages[index(page)].upper_bound(after);
    if (it == m_pages[index(page)].end())
        return std::nullopt;
    return it->first;
}

QVector<quint64> WaitingIndex::seqsOnDisk() const
{
    QVector<quint64> out;
    for (const std::map<quint64, Slot> &page : m_pages)
        for (const auto &kv : page)
            if (!kv.second.inMemory)
                out << kv.first;
    return out;
}

void WaitingIndex::keepRefusal(const Refusal &refusal, qint64 cost, bool held)
{
    if (held) {
        m_refusedHeld << refusal;
        keepNewest(m_refusedHeld, [](const Refusal &) {});
    }
    m_refusedCost.emplace(refusal.seq, cost);
    m_bytes += cost;
    // The cost is taken off in the callback, which runs before the element is erased.
    keepNewest(m_refusedCost, [this](const std::pair<const quint64, qint64> &kept) { m_bytes -= kept.second; });
}

QVector<WaitingIndex::Refusal> WaitingIndex::refusals(QVector<Refusal> onDisk) const
{
    QVector<Refusal> out = std::move(onDisk);
    out << m_refusedHeld;
    // The two sources may interleave, and keepNewest() drops from the front, so the sort must come
    // first. With 100 from the file and 5 held, the 5 lowest numbers of the 105 go.
    std::sort(out.begin(), out.end(), [](const Refusal &a, const Refusal &b) { return a.seq < b.seq; });
    keepNewest(out, [](const Refusal &) {});
    return out;
}

void WaitingIndex::heldWrittenOut()
{
    m_refusedHeld.clear();
    for (std::map<quint64, Slot> &page : m_pages)
        for (auto &kv : page)
            if (kv.second.inMemory) {
                // The cost stays as it is, since it is the same for a document in memory and in
                // the file, so m_bytes does not change. No recent copy is made of the payload let
                // go here.
                kv.second.inMemory = false;
                kv.second.held.clear();
            }
    m_pendingRemovals.clear();
}

WaitingIndex WaitingIndex::heldOnly() const
{
    WaitingIndex held;
    held.m_byteBound = m_byteBound;
    held.m_recentBound = m_recentBound;
    held.m_nextSeq = m_nextSeq;
    forEachHeld([&held](quint64 seq, const Slot &slot) {
        held.m_bytes += slot.cost;
        held.m_pages[index(slot.page)].emplace(seq, slot);
    });
    // Counted by what they hold: a payload the disk did not give back at
    // the refusal is not held.
    held.m_refusedHeld = m_refusedHeld;
    // The cost is added only when the number was really inserted, so that m_bytes matches the sum
    // of the map.
    for (const Refusal &r : m_refusedHeld)
        if (held.m_refusedCost.emplace(r.seq, costOf(r.payload.size())).second)
            held.m_bytes += costOf(r.payload.size());
    held.m_pendingRemovals = m_pendingRemovals;
    return held;
}

void WaitingIndex::clear()
{
    for (std::map<quint64, Slot> &page : m_pages)
        page.clear();
    m_refusedCost.clear();
    m_refusedHeld.clear();
    m_pendingRemovals.clear();
    m_bytes = 0;
    m_recentBytes = 0;
}

WaitingIndex WaitingIndex::takeAll()
{
    // The move copies the plain numbers, so the bounds stay here too, and so would the totals and
    // the count without the resets below.
    WaitingIndex all = std::move(*this);
    clear();
    m_givenUp = 0;
    restartNumbers();
    return all;
}

void WaitingIndex::renumber(quint64 by)
{
    // Map keys cannot be changed in place, so each map is built anew. Adding the same amount keeps
    // the order, which makes the end the right hint: 4 and 9 moved by 10 become 14 and 19.
    for (std::map<quint64, Slot> &page : m_pages) {
        std::map<quint64, Slot> shifted;
        for (auto &kv : page)
            shifted.emplace_hint(shifted.end(), kv.first + by, std::move(kv.second));
        page = std::move(shifted);
    }
    std::map<quint64, qint64> shiftedRefused;
    for (const auto &kv : m_refusedCost)
        shiftedRefused.emplace_hint(shiftedRefused.end(), kv.first + by, kv.second);
    m_refusedCost = std::move(shiftedRefused);
    m_nextSeq += by;
}

// The numbers of the two must not overlap: emplace() keeps the entry already there, while the byte
// totals are added whole. renumber() can move one set clear of the other first. The bound is not
// applied here, so the sum may stand above it until the next makeRoom().
void WaitingIndex::takeIn(WaitingIndex &&other)
{
    m_nextSeq = qMax(m_nextSeq, other.m_nextSeq);
    for (int p = 0; p < PageCount; ++p)
        for (auto &kv : other.m_pages[p])
            m_pages[p].emplace(kv.first, std::move(kv.second));
    for (const auto &kv : other.m_refusedCost)
        m_refusedCost.emplace(kv.first, kv.second);
    m_refusedHeld << other.m_refusedHeld;
    m_bytes += other.m_bytes;
    m_recentBytes += other.m_recentBytes;
    m_givenUp += other.m_givenUp;
    other.clear();
}
