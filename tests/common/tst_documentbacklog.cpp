/*
 * Checks the counter that keeps a producer from running ahead of a consumer: add() and remove()
 * move the count, holdIfFull() tells the producer to pause, and the function given to setOnRoom()
 * tells it when to go on. The first tests step through this on one thread with exact counts; the
 * last runs both sides on separate threads.
 */
#include "common/documentbacklog.h"

#include <QAtomicInt>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

class TestDocumentBacklog : public QObject
{
    Q_OBJECT

private slots:
    void holdsAtTheLimit_data();
    void holdsAtTheLimit();
    void roomIsReportedOnceAtHalf();
    void noRoomReportedWithoutAHold();
    void noWakeUpIsLostBetweenThreads();
};

void TestDocumentBacklog::holdsAtTheLimit_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("added");
    QTest::addColumn<bool>("held");

    QTest::newRow("empty") << 4 << 0 << false;
    QTest::newRow("one below the limit") << 4 << 3 << false;
    QTest::newRow("at the limit") << 4 << 4 << true;
    QTest::newRow("past the limit") << 4 << 9 << true;
    QTest::newRow("a limit of one") << 1 << 1 << true;
    QTest::newRow("no limit given means one") << 0 << 1 << true;
}

void TestDocumentBacklog::holdsAtTheLimit()
{
    QFETCH(int, limit);
    QFETCH(int, added);
    QFETCH(bool, held);

    DocumentBacklog backlog(limit);
    for (int i = 0; i < added; ++i)
        backlog.add();
    // The limit doesn't stop add(): nine adds against a limit of 4 still count 9, and only
    // holdIfFull() reports that it was passed.
    QCOMPARE(backlog.count(), added);
    QCOMPARE(backlog.holdIfFull(), held);
}

void TestDocumentBacklog::roomIsReportedOnceAtHalf()
{
    DocumentBacklog backlog(8);
    int calls = 0;
    backlog.setOnRoom([&] { ++calls; });
    for (int i = 0; i < 8; ++i)
        backlog.add();
    QVERIFY(backlog.holdIfFull());

    QList<int> callsAfterEachRemove;
    for (int i = 0; i < 8; ++i) {
        backlog.remove();
        callsAfterEachRemove << calls;
    }
    // 7, 6, 5 left: still held; 4 left is half the limit.
    QCOMPARE(callsAfterEachRemove, (QList<int> {0, 0, 0, 1, 1, 1, 1, 1}));
}

void TestDocumentBacklog::noRoomReportedWithoutAHold()
{
    DocumentBacklog backlog(4);
    int calls = 0;
    backlog.setOnRoom([&] { ++calls; });
    for (int i = 0; i < 3; ++i)
        backlog.add();
    // Three of 4 sets no hold, so the removes below pass half the limit, 2, without a call.
    QVERIFY(!backlog.holdIfFull());
    for (int i = 0; i < 3; ++i)
        backlog.remove();
    QCOMPARE(calls, 0);

    // A link that has gone takes its call with it.
    for (int i = 0; i < 4; ++i)
        backlog.add();
    QVERIFY(backlog.holdIfFull());
    // The hold is already set here, so the removes reach half with a call due but no function to
    // receive it.
    backlog.setOnRoom({});
    for (int i = 0; i < 4; ++i)
        backlog.remove();
    QCOMPARE(calls, 0);
}

// The link adds until it must hold, then sleeps until told of room; the
// publisher removes from another thread. A hold that misses its call would
// leave the link asleep for ever: the run would stop short.
void TestDocumentBacklog::noWakeUpIsLostBetweenThreads()
{
    const int documents = 200000;
    DocumentBacklog backlog(4);
    // A semaphore keeps a release made before the wait begins, so room reported between
    // holdIfFull() and tryAcquire() still wakes the link.
    QSemaphore room;
    backlog.setOnRoom([&] { room.release(); });
    QAtomicInt removed {0};
    QAtomicInt stop {0};

    QScopedPointer<QThread> publisher(QThread::create([&] {
        while (removed.loadAcquire() < documents && !stop.loadAcquire()) {
            // Only this thread removes, so a count above zero can't drop before the remove().
            if (backlog.count() > 0) {
                backlog.remove();
                removed.fetchAndAddOrdered(1);
            } else {
                QThread::yieldCurrentThread();
            }
        }
    }));
    publisher->start();

    int added = 0;
    bool stuck = false;
    while (added < documents) {
        if (backlog.holdIfFull()) {
            if (!room.tryAcquire(1, 10000)) {
                stuck = true;
                break;
            }
            // Being woken isn't leave to add: the link asks again, so the count never passes 4.
            continue;
        }
        backlog.add();
        ++added;
    }
    // Set only when stuck; otherwise the publisher must drain what is left and end by its own
    // count.
    stop.storeRelease(stuck ? 1 : 0);
    QVERIFY(publisher->wait(10000));
    QVERIFY2(!stuck, qPrintable(QStringLiteral("the link was never woken after %1 documents").arg(added)));
    QCOMPARE(removed.loadAcquire(), documents);
    QCOMPARE(backlog.count(), 0);
}

QTEST_GUILESS_MAIN(TestDocumentBacklog)
#include "tst_documentbacklog.moc"
