/*
 * Checks how a FrameCutter turns blocks of bytes into frames ended by \x04, with line feeds
 * removed and a bound on the length of a frame. Rows of chunks are fed one after the other to the
 * same cutter, so a frame, or the skipping of an oversized one, may run across several calls.
 * Further tests cover a stream without a terminator, clearing the cutter, and clearing it from
 * inside the frame callback.
 */
#include "link/framecutter.h"

#include <QtTest>

using Chunks = QList<QByteArray>;
using Frames = QList<QByteArray>;

class TestFrameCutter : public QObject
{
    Q_OBJECT

private slots:
    void cuts_data();
    void cuts();
    void oversizeIsReportedOnce();
    void clearForgetsSkipping();
    void frameFedWhileCutting();
};

struct Cut
{
    Frames frames;
    int oversized = 0;
};

// Feeds the chunks in order without clearing in between. The cutter keeps its state afterwards, so
// the caller can still look at pending() and isSkipping().
static Cut feedAll(FrameCutter &cutter, const Chunks &chunks)
{
    Cut cut;
    for (const QByteArray &chunk : chunks)
        cutter.feed(
            chunk.constData(), chunk.size(), [&](const QByteArray &frame) { cut.frames << frame; },
            [&](qsizetype) { ++cut.oversized; });
    return cut;
}

void TestFrameCutter::cuts_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<Frames>("frames");
    QTest::addColumn<QByteArray>("pending");
    QTest::addColumn<int>("oversized");

    const int big = FrameCutter::DefaultMaxFrameSize;
    QTest::newRow("one frame") << big << Chunks {"{\"a\":1}\x04"} << Frames {"{\"a\":1}"} << QByteArray() << 0;
    QTest::newRow("split over chunks") << big << Chunks {"{\"a\"", ":", "1}", "\x04"} << Frames {"{\"a\":1}"}
                                       << QByteArray() << 0;
    QTest::newRow("several in one chunk")
        << big << Chunks {"[1]\x04[2]\x04[3]\x04"} << Frames {"[1]", "[2]", "[3]"} << QByteArray() << 0;
    QTest::newRow("bytes after the last terminator kept")
        << big << Chunks {"[1]\x04[2"} << Frames {"[1]"} << QByteArray("[2") << 0;
    QTest::newRow("line feeds dropped everywhere")
        << big << Chunks {"\n{\"a\n\":\n\"x\ny\"}\n", "\n\x04\n"} << Frames {"{\"a\":\"xy\"}"} << QByteArray() << 0;
    QTest::newRow("carriage returns, tabs and spaces kept")
        << big << Chunks {"{\r\n\t\"a\" : 1\r\n}\x04"} << Frames {"{\r\t\"a\" : 1\r}"} << QByteArray() << 0;
    // A terminator always ends a frame, even one that holds nothing once its line feeds are gone:
    // both \x04 give an empty frame.
    QTest::newRow("empty frames") << big << Chunks {"\x04\n\n\x04"} << Frames {"", ""} << QByteArray() << 0;
    QTest::newRow("terminator inside a string ends the frame")
        << big << Chunks {"{\"a\":\"x\x04y\"}\x04"} << Frames {"{\"a\":\"x", "y\"}"} << QByteArray() << 0;
    QTest::newRow("braces and quotes play no part")
        << big << Chunks {"{\"}\":\"[\"\x04"} << Frames {"{\"}\":\"[\""} << QByteArray() << 0;
    QTest::newRow("frame of exactly the bound") << 4 << Chunks {"[12]\x04"} << Frames {"[12]"} << QByteArray() << 0;
    QTest::newRow("line feeds do not count against the bound")
        << 4 << Chunks {"[\n\n1\n2]\n\x04"} << Frames {"[12]"} << QByteArray() << 0;
    QTest::newRow("oversized frame dropped, next one cut")
        << 4 << Chunks {"[123]\x04[1]\x04"} << Frames {"[1]"} << QByteArray() << 1;
    // "[123" fills the bound of 4 and the "4" after it drops the frame. The bytes up to the \x04
    // in the fourth chunk are skipped, and the "[" behind it opens the next frame.
    QTest::newRow("oversized frame skipped across chunks")
        << 4 << Chunks {"[12", "34", "56", "78]\x04[", "1]\x04"} << Frames {"[1]"} << QByteArray() << 1;
    // The "4" is the fifth byte of the second frame. From there on nothing is stored, so pending()
    // is empty although no terminator has come.
    QTest::newRow("oversized unfinished frame holds nothing")
        << 4 << Chunks {"[1]\x04[12345678"} << Frames {"[1]"} << QByteArray() << 1;
    QTest::newRow("two oversized frames reported each")
        << 2 << Chunks {"[123]\x04[456]\x04[]\x04"} << Frames {"[]"} << QByteArray() << 2;
}

void TestFrameCutter::cuts()
{
    QFETCH(int, bound);
    QFETCH(Chunks, chunks);
    QFETCH(Frames, frames);
    QFETCH(QByteArray, pending);
    QFETCH(int, oversized);

    FrameCutter cutter(bound);
    const Cut cut = feedAll(cutter, chunks);
    QCOMPARE(cut.frames, frames);
    QCOMPARE(cutter.pending(), pending);
    QCOMPARE(cut.oversized, oversized);
}

void TestFrameCutter::oversizeIsReportedOnce()
{
    // A peer that never sends the terminator: memory stays at the bound and
    // the drop is reported once, not once per block.
    FrameCutter cutter(1024);
    // One block fits in 1024 bytes and two do not, so the drop is reported in the second round;
    // the 998 blocks after it arrive while the cutter is skipping.
    const QByteArray block(700, 'x');
    int oversized = 0;
    for (int i = 0; i < 1000; ++i) {
        cutter.feed(
            block.constData(), block.size(), [](const QByteArray &) { QFAIL("no frame expected"); },
            [&](qsizetype) { ++oversized; });
        QVERIFY(cutter.pending().size() <= 1024);
        // The buffer may grow in steps, but its allocation has to stay within twice the bound,
        // too.
        QVERIFY(cutter.pending().capacity() <= 2048);
    }
    QCOMPARE(oversized, 1);
    QVERIFY(cutter.isSkipping());
}

void TestFrameCutter::clearForgetsSkipping()
{
    FrameCutter cutter(2);
    Cut cut = feedAll(cutter, {"[1234"});
    QVERIFY(cutter.isSkipping());
    cutter.clear();
    // Without the clear, these bytes would count as the rest of the oversized frame: "[]" would be
    // swallowed and its \x04 would merely end the skipping.
    cut = feedAll(cutter, {"[]\x04"});
    QCOMPARE(cut.frames, Frames {"[]"});
    QCOMPARE(cut.oversized, 0);

    cutter.feed(
        "[1", 2, [](const QByteArray &) {}, [](qsizetype) {});
    // Clearing has to drop a half frame as well, not just the skipping state.
    cutter.clear();
    QVERIFY(cutter.pending().isEmpty());
}

void TestFrameCutter::frameFedWhileCutting()
{
    // The cutter is empty when a frame is handed out, so the receiver may
    // clear it without losing the frames still to come in the block.
    FrameCutter cutter;
    Frames frames;
    const QByteArray chunk = "[1]\x04[2]\x04[3";
    cutter.feed(
        chunk.constData(), chunk.size(),
        [&](const QByteArray &frame) {
            frames << frame;
            cutter.clear();
        },
        [](qsizetype) {});
    QCOMPARE(frames, (Frames {"[1]", "[2]"}));
    // The clear during "[2]" comes before "[3" is read, so the open frame at the end of the block
    // is still there.
    QCOMPARE(cutter.pending(), QByteArray("[3"));
}

QTEST_APPLESS_MAIN(TestFrameCutter)
#include "tst_framecutter.moc"
