/*
 * Checks three decisions of StoreUpkeep through static calls that take plain numbers and flags, so
 * no database is opened. Each data function fills a table with inputs and the expected answer, and
 * Qt Test runs the matching slot once per row. The rows sit in pairs on either side of a limit, so
 * moving a threshold by one page or frame fails a named row.
 */
#include "delivery/storeupkeep.h"

#include <QtTest>

// The upkeep's rules: when the WAL is copied into the file, when the file
// gives its free pages back, and what the end of a group of commits does.
class TestStoreUpkeep : public QObject
{
    Q_OBJECT

private slots:
    void checkpointDue_data();
    void checkpointDue();
    void shrinkDue_data();
    void shrinkDue();
    void atGroupEnd_data();
    void atGroupEnd();
};

void TestStoreUpkeep::checkpointDue_data()
{
    // Frames of 4 KB: 4096 are 16 MB, 65536 are 256 MB.
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<bool>("due");

    QTest::newRow("an empty WAL, quiet") << 0 << true << false;
    QTest::newRow("just under 16 MB, quiet") << 4095 << true << false;
    // The lower limit is inclusive, and it counts only when quiet: 4095 frames wait, 4096 are due,
    // and the same 4096 with posts in flight are not.
    QTest::newRow("16 MB, quiet") << 4096 << true << true;
    QTest::newRow("16 MB, posts in flight") << 4096 << false << false;
    QTest::newRow("just under 256 MB, posts in flight") << 65535 << false << false;
    // From 65536 frames on, posts in flight no longer hold the checkpoint back.
    QTest::newRow("256 MB, posts in flight") << 65536 << false << true;
    QTest::newRow("past 256 MB, quiet") << 70000 << true << true;
}

void TestStoreUpkeep::checkpointDue()
{
    QFETCH(int, frames);
    QFETCH(bool, quiet);
    QFETCH(bool, due);
    QCOMPARE(StoreUpkeep::checkpointDue(frames, quiet), due);
}

void TestStoreUpkeep::shrinkDue_data()
{
    // Pages of 4 KB.
    QTest::addColumn<qint64>("freePages");
    QTest::addColumn<qint64>("pageCount");
    QTest::addColumn<bool>("due");

    QTest::newRow("a new file") << qint64(0) << qint64(2) << false;
    QTest::newRow("nothing waits, under 1 MB free") << qint64(255) << qint64(258) << false;
    // Here 2 of 258 pages are in use, so free pages far outnumber used ones; only the 256-page
    // minimum separates this row from the one above.
    QTest::newRow("nothing waits, 1 MB free") << qint64(256) << qint64(258) << true;
    QTest::newRow("half the file free") << qint64(1000) << qint64(2000) << true;
    // 999 free leaves 1001 in use, so the free pages no longer match the used ones.
    QTest::newRow("less than half free") << qint64(999) << qint64(2000) << false;
    QTest::newRow("16 MB in use, as much free") << qint64(4096) << qint64(8192) << true;
    // 104097 less 100000 is 4097 pages in use, one past the 4096 of the row above, which refuses
    // the shrink however much is free.
    QTest::newRow("past 16 MB in use: a page held with much waiting") << qint64(100000) << qint64(104097) << false;
}

void TestStoreUpkeep::shrinkDue()
{
    QFETCH(qint64, freePages);
    QFETCH(qint64, pageCount);
    QFETCH(bool, due);
    QCOMPARE(StoreUpkeep::shrinkDue(freePages, pageCount), due);
}

void TestStoreUpkeep::atGroupEnd_data()
{
    QTest::addColumn<bool>("fileOpen");
    QTest::addColumn<bool>("inUse");
    QTest::addColumn<bool>("backgroundSync");
    QTest::addColumn<bool>("sync");
    QTest::addColumn<bool>("checkpoint");
    QTest::addColumn<bool>("spaceCheck");

    QTest::newRow("in use: synced, space looked at later") << true << true << true << true << false << true;
    // What was committed before the failure must not wait for the
    // kernel's write-back.
    QTest::newRow("failed: synced all the same, space left alone") << true << false << true << true << false << false;
    // With backgroundSync false the group ends in a checkpoint instead of a sync, and no space
    // check is asked for even though the file is in use.
    QTest::newRow("no sync of its own: a checkpoint") << true << true << false << false << true << false;
    QTest::newRow("no file: nothing") << false << false << true << false << false << false;
}

void TestStoreUpkeep::atGroupEnd()
{
    QFETCH(bool, fileOpen);
    QFETCH(bool, inUse);
    QFETCH(bool, backgroundSync);
    QFETCH(bool, sync);
    QFETCH(bool, checkpoint);
    QFETCH(bool, spaceCheck);

    const StoreUpkeep::GroupEnd end = StoreUpkeep::atGroupEnd(fileOpen, inUse, backgroundSync);
    QCOMPARE(end.sync, sync);
    QCOMPARE(end.checkpoint, checkpoint);
    QCOMPARE(end.spaceCheck, spaceCheck);
}

QTEST_GUILESS_MAIN(TestStoreUpkeep)
#include "tst_storeupkeep.moc"
