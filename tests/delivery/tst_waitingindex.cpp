#include "delivery/waitingindex.h"

#include <QtTest>

#include <algorithm>

namespace {

using Page = WaitingIndex::Page;
using Seqs = QList<int>;

const qint64 Size = 1000;
const qint64 Cost = WaitingIndex::costOf(Size);

// Plays steps on the index, each one a word: R, P or M a document of Size
// bytes on that page that the file took; r, p or m one that memory holds
// alone; xN the document N refused and written to the file, XN refused and
// held; -N the document N taken by the site.
void play(WaitingIndex &index, const QString &steps)
{
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QChar kind = step.at(0);
        const quint64 seq = step.mid(1).toULongLong();
        const QByteArray payload(int(Size), char('a' + index.nextNumber() % 26));
        if (QStringLiteral("RPM").contains(kind.toUpper())) {
            const Page page = Page(QStringLiteral("RPM").indexOf(kind.toUpper()));
            if (kind.isUpper())
                index.addOnDisk(index.takeNumber(), page, payload);
            else
                index.addHeld(index.takeNumber(), page, payload);
        } else if (kind == QLatin1Char('x') || kind == QLatin1Char('X')) {
            const std::optional<WaitingIndex::Slot> slot = index.take(seq);
            QVERIFY2(slot, qPrintable(step));
            const WaitingIndex::Refusal refusal {seq, slot->page, 413, QStringLiteral("Too large"), {}, payload};
            index.keepRefusal(refusal, slot->cost, kind == QLatin1Char('X'));
        } else if (kind == QLatin1Char('-')) {
            QVERIFY2(index.take(seq), qPrintable(step));
        }
    }
}

// Every document waiting, by sequence number.
Seqs waiting(const WaitingIndex &index)
{
    Seqs out;
    for (int page = 0; page < WaitingIndex::PageCount; ++page)
        for (const quint64 seq : index.seqs(Page(page)))
            out << int(seq);
    std::sort(out.begin(), out.end());
    return out;
}

Seqs ints(const QVector<quint64> &seqs)
{
    Seqs out;
    for (const quint64 seq : seqs)
        out << int(seq);
    return out;
}

} // namespace

// The delivery store's books: the bound gives up the oldest, refused
// documents first; recent copies stay under their cap; the refusals kept
// stop at their limit wherever they are; another file's books join these
// without a number coming back.
class TestWaitingIndex : public QObject
{
    Q_OBJECT

private slots:
    void boundGivesUpTheOldest_data();
    void boundGivesUpTheOldest();
    void recentCopiesStayUnderTheirCap_data();
    void recentCopiesStayUnderTheirCap();
    void refusalsKeptToTheLimit_data();
    void refusalsKeptToTheLimit();
    void damagedFileReplaced();
    void earlierRunNumberedAfterThisOne();
};

void TestWaitingIndex::boundGivesUpTheOldest_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("room"); // documents of Size under the bound
    QTest::addColumn<int>("needed"); // by the next one, in documents
    QTest::addColumn<Seqs>("left");
    QTest::addColumn<Seqs>("refusalsGone");
    QTest::addColumn<Seqs>("deletedFromFile");

    QTest::newRow("under the bound: nothing goes") << "R P" << 4 << 1 << Seqs {1, 2} << Seqs {} << Seqs {};
    QTest::newRow("at the bound exactly: nothing goes") << "R P" << 3 << 1 << Seqs {1, 2} << Seqs {} << Seqs {};
    QTest::newRow("the oldest across pages") << "M R P R" << 3 << 1 << Seqs {3, 4} << Seqs {} << Seqs {1, 2};
    QTest::newRow("refused documents before waiting ones")
        << "R R P x1 x2" << 2 << 1 << Seqs {3} << Seqs {1, 2} << Seqs {};
    QTest::newRow("the oldest refused first") << "R R P x2 x1" << 3 << 1 << Seqs {3} << Seqs {1} << Seqs {};
    QTest::newRow("held refusals go as well") << "R R X1" << 2 << 1 << Seqs {2} << Seqs {1} << Seqs {};
    QTest::newRow("held in memory: nothing to delete in the file")
        << "r R P" << 2 << 1 << Seqs {3} << Seqs {} << Seqs {2};
    QTest::newRow("larger than the bound alone: all the others go")
        << "R p M x3" << 3 << 5 << Seqs {} << Seqs {3} << Seqs {1};
}

void TestWaitingIndex::boundGivesUpTheOldest()
{
    QFETCH(QString, steps);
    QFETCH(int, room);
    QFETCH(int, needed);
    QFETCH(Seqs, left);
    QFETCH(Seqs, refusalsGone);
    QFETCH(Seqs, deletedFromFile);

    WaitingIndex index;
    play(index, steps);
    const int waitingBefore = int(index.totalCount());
    const int refusedBefore = int(steps.count(QLatin1Char('x'), Qt::CaseInsensitive));
    index.setByteBound(room * Cost);

    const WaitingIndex::GivenUp givenUp = index.makeRoom(needed * Cost);
    QCOMPARE(waiting(index), left);
    QCOMPARE(ints(givenUp.refusals), refusalsGone);
    QCOMPARE(ints(givenUp.documentsOnDisk), deletedFromFile);
    // Only the waiting ones are told as given up.
    QCOMPARE(index.takeGivenUp(), waitingBefore - int(left.size()));
    QCOMPARE(index.takeGivenUp(), 0);
    QCOMPARE(index.bytes(), (left.size() + refusedBefore - refusalsGone.size()) * Cost);
    int heldLeft = 0;
    for (const QString &step : steps.split(QLatin1Char(' ')))
        heldLeft += step.startsWith(QLatin1Char('X')) && !refusalsGone.contains(step.mid(1).toInt());
    QCOMPARE(index.heldRefusals().size(), heldLeft);
}

void TestWaitingIndex::recentCopiesStayUnderTheirCap_data()
{
    QTest::addColumn<int>("cap"); // in payloads of Size
    QTest::addColumn<QString>("steps");
    QTest::addColumn<Seqs>("copied");

    QTest::newRow("within the cap") << 2 << "R P M" << Seqs {1, 2};
    QTest::newRow("no cap: every payload read back") << 0 << "R P" << Seqs {};
    QTest::newRow("a removal frees its copy's room") << 1 << "R R -1 R" << Seqs {3};
    QTest::newRow("a refusal frees its copy's room") << 1 << "R x1 R" << Seqs {2};
    QTest::newRow("held documents take none of it") << 1 << "r R" << Seqs {2};
}

void TestWaitingIndex::recentCopiesStayUnderTheirCap()
{
    QFETCH(int, cap);
    QFETCH(QString, steps);
    QFETCH(Seqs, copied);

    WaitingIndex index;
    index.setRecentBound(cap * Size);
    play(index, steps);
    Seqs seen;
    for (const int seq : waiting(index)) {
        const WaitingIndex::Slot *slot = index.find(quint64(seq));
        QVERIFY(slot);
        if (!slot->recent.isNull()) {
            QCOMPARE(slot->recent.size(), int(Size));
            seen << seq;
        }
        // Memory's only copy is no recent one.
        QVERIFY(!slot->inMemory || slot->recent.isNull());
    }
    QCOMPARE(seen, copied);
}

void TestWaitingIndex::refusalsKeptToTheLimit_data()
{
    // Documents refused one by one: first `written` that the file took,
    // then `held` that it did not. The file keeps its last KeptRefusals.
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("counted"); // against the bound
    QTest::addColumn<int>("heldKept");
    QTest::addColumn<int>("oldestShown");

    const int limit = WaitingIndex::KeptRefusals;
    QTest::newRow("a few, written") << 5 << 0 << 5 << 0 << 1;
    QTest::newRow("the limit, written") << limit << 0 << limit << 0 << 1;
    QTest::newRow("past the limit, written: the oldest go") << limit + 5 << 0 << limit << 0 << 6;
    QTest::newRow("past the limit, held: the oldest go") << 0 << limit + 5 << limit << limit << 6;
    QTest::newRow("written and held: the newest shown") << limit << 5 << limit << 5 << 6;
}

void TestWaitingIndex::refusalsKeptToTheLimit()
{
    QFETCH(int, written);
    QFETCH(int, held);
    QFETCH(int, counted);
    QFETCH(int, heldKept);
    QFETCH(int, oldestShown);

    WaitingIndex index;
    QVector<WaitingIndex::Refusal> file;
    for (int n = 1; n <= written + held; ++n) {
        const quint64 seq = index.takeNumber();
        index.addOnDisk(seq, Page::Position, QByteArray(int(Size), 'r'));
        const WaitingIndex::Refusal refusal {seq, Page::Position, 413, QStringLiteral("Too large"), {}, {}};
        const bool isHeld = n > written;
        index.keepRefusal(refusal, index.take(seq)->cost, isHeld);
        if (!isHeld)
            file << refusal;
    }
    while (file.size() > WaitingIndex::KeptRefusals)
        file.removeFirst();

    QCOMPARE(index.bytes(), counted * Cost);
    QCOMPARE(index.heldRefusals().size(), heldKept);
    const QVector<WaitingIndex::Refusal> shown = index.refusals(file);
    QCOMPARE(shown.size(), qMin(written + held, WaitingIndex::KeptRefusals));
    QCOMPARE(int(shown.first().seq), oldestShown);
    QCOMPARE(int(shown.last().seq), written + held);
}

void TestWaitingIndex::damagedFileReplaced()
{
    // On the damaged file: 1 and 3 waiting, 2 taken by the site while the
    // disk failed, 4 held in memory, 5 refused and held. The new file
    // carries 1 only (3 lay in the damaged part).
    WaitingIndex index;
    play(index, "R R P r R X5");
    index.take(2);
    index.removalPending(2);
    QCOMPARE(ints(index.seqsOnDisk()), (Seqs {1, 3}));

    WaitingIndex held = index.heldOnly();
    QCOMPARE(ints(held.pendingRemovals()), Seqs {2});
    index.clear();
    index.restartNumbers();
    index.addFromFile(1, int(Page::Ranking), Size);
    index.takeIn(std::move(held));

    QCOMPARE(waiting(index), (Seqs {1, 4}));
    QVERIFY(index.find(4)->inMemory);
    QCOMPARE(index.heldRefusals().size(), 1);
    QVERIFY(index.pendingRemovals().isEmpty());
    QCOMPARE(index.bytes(), 3 * Cost);
    // No number given before the damage comes back.
    QCOMPARE(index.takeNumber(), quint64(6));
}

void TestWaitingIndex::earlierRunNumberedAfterThisOne()
{
    // This run, in memory while another copy held the file: 1 to 3, 2
    // refused and held. The file, opened at last, has an earlier run's 1
    // and 2 waiting and 3 refused.
    WaitingIndex index;
    play(index, "r p r X2");
    WaitingIndex thisRun = index.takeAll();
    QCOMPARE(index.totalCount(), 0);
    QCOMPARE(index.nextNumber(), quint64(1));
    index.addFromFile(1, int(Page::Ranking), Size);
    index.addFromFile(2, int(Page::Matches), Size);
    index.addRefusedFromFile(3, Size);

    const quint64 shift = thisRun.nextNumber() - 1;
    index.renumber(shift);
    index.takeIn(std::move(thisRun));

    QCOMPARE(index.seqs(Page::Ranking), (QVector<quint64> {1, 3, 4}));
    QCOMPARE(index.seqs(Page::Matches), QVector<quint64> {5});
    QVERIFY(index.find(1)->inMemory);
    QVERIFY(!index.find(4)->inMemory);
    QCOMPARE(index.refusals({}).size(), 1);
    QCOMPARE(index.bytes(), 6 * Cost);
    QCOMPARE(index.takeNumber(), quint64(7));
}

QTEST_GUILESS_MAIN(TestWaitingIndex)
#include "tst_waitingindex.moc"
