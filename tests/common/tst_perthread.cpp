#include "common/perthread.h"

#include <QAtomicInt>
#include <QThread>
#include <QtTest>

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

} // namespace

class TestPerThread : public QObject
{
    Q_OBJECT

private slots:
    void oneObjectPerThreadAndUse();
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

QTEST_GUILESS_MAIN(TestPerThread)
#include "tst_perthread.moc"
