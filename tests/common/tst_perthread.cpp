#include "common/perthread.h"

#include <QAtomicInt>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

QAtomicInt probesMade;
QAtomicInt probesGone;

struct Probe
{
    Probe() { probesMade.ref(); }
    ~Probe() { probesGone.ref(); }
    int uses = 0;
};

struct OtherUse;

// Tells, as it goes, whether its memory still held it: a destructor run on
// memory already given back finds its marks overwritten (and a real one
// would free what they pointed to), as mingw-w64's thread_local does for a
// thread it did not make itself, such as every QThread.
struct Watched
{
    static constexpr quint64 Mark = 0x5a17c0ffee15900dULL;
    static inline QAtomicInt whole;
    static inline QAtomicInt spoiled;

    quint64 marks[4] = {Mark, Mark, Mark, Mark};

    ~Watched()
    {
        const bool intact = std::all_of(std::begin(marks), std::end(marks), [](quint64 m) { return m == Mark; });
        (intact ? whole : spoiled).ref();
    }
};

} // namespace

class TestPerThread : public QObject
{
    Q_OBJECT

private slots:
    void oneObjectPerThreadAndUse();
    void destroyedWholeAsItsThreadEnds();
};

void TestPerThread::oneObjectPerThreadAndUse()
{
    Probe &mine = perThread<Probe>();
    ++mine.uses;
    QCOMPARE(&perThread<Probe>(), &mine);
    QCOMPARE(perThread<Probe>().uses, 1);
    QVERIFY((&perThread<Probe, OtherUse>() != &mine));
    const int madeHere = probesMade.loadAcquire();
    const int destroyedBefore = probesGone.loadAcquire();

    Probe *theirs = nullptr;
    int theirUses = -1;
    QThread *worker = QThread::create([&] {
        theirs = &perThread<Probe>();
        theirUses = theirs->uses++;
    });
    worker->start();
    QVERIFY(worker->wait(30000));
    delete worker;
    QVERIFY(theirs != &mine);
    QCOMPARE(theirUses, 0);
    QCOMPARE(probesMade.loadAcquire(), madeHere + 1);
    // The thread's object goes with it; this thread's stays.
    QTRY_COMPARE(probesGone.loadAcquire(), destroyedBefore + 1);
    QCOMPARE(perThread<Probe>().uses, 1);
}

void TestPerThread::destroyedWholeAsItsThreadEnds()
{
    const int threads = 16;
    for (int i = 0; i < threads; ++i) {
        std::unique_ptr<QThread> worker(QThread::create([] { perThread<Watched>(); }));
        worker->start();
        QVERIFY(worker->wait(10000));
    }
    // Where the objects are thread_local, they go just after the thread's
    // own end, which wait() does not wait for.
    QTRY_COMPARE(Watched::whole.loadAcquire() + Watched::spoiled.loadAcquire(), threads);
    QCOMPARE(Watched::spoiled.loadAcquire(), 0);
}

QTEST_GUILESS_MAIN(TestPerThread)
#include "tst_perthread.moc"
