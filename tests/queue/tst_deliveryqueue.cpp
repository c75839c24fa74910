/*
 * Drives a DeliveryQueue on a real folder and checks which entries, segment files and signals
 * result, mostly from short text scripts. play() runs a script and notes what it appended in a
 * vector; expectEntries() then compares the queue with the indexes that should be left. Most tests
 * check twice, before and after the queue is closed and opened again, since what comes back from
 * disk matters most. The file format is built a second time here, byte by byte, so files can be
 * forged, damaged and compared without the queue's own writer. init() gives each test function and
 * data row a fresh directory.
 */
#include "deliveryqueue.h"
#include "payloads.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <zlib.h>

#include <cerrno>

using Page = DeliveryQueue::Page;

namespace {

// Four bytes of magic, one of version, three zeros and the eight-byte sequence number: 4 + 1 + 3 +
// 8 = 16. The damage offsets and the rotation limit are computed from this and the next constant,
// so both must agree with fileHeader() and record().
constexpr qint64 FileHeaderSize = 16;
constexpr qint64 RecordHeaderSize = 32;

// What a test remembers of an appended entry. Its index in the vector is the N of "-N" in a script
// and the number used in survivor lists; seq is the number the queue gave it.
struct Stored
{
    quint64 seq = 0;
    Page page = Page::Ranking;
    QByteArray payload;
};

// Any letter other than r or p falls through to Matches, so a mistyped script does not fail here.
Page pageOf(QChar c)
{
    return c == QLatin1Char('r') ? Page::Ranking : c == QLatin1Char('p') ? Page::Position : Page::Matches;
}

// Plays a history given as text on the queue: "+r", "+p", "+m" append an
// entry to the ranking, position or matches page ("+r:5000": with a payload
// of that size), "-N" removes the N-th entry appended. Payloads are
// `size` bytes, or of a size of their own for each entry when it is 0.
void play(DeliveryQueue &queue, const QString &script, QVector<Stored> *stored, int size = 0)
{
    // Indexes count from the start of `stored`, not of this script: a later call with the same
    // vector goes on numbering and may remove entries that an earlier call appended.
    const QStringList steps = script.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &step : steps) {
        if (step.startsWith(QLatin1Char('+'))) {
            Stored s;
            const int i = stored->size();
            const int colon = step.indexOf(QLatin1Char(':'));
            // The size after a colon wins over `size`, which wins over the default. By default
            // each entry is 53 bytes longer than the one before: entry 0 has 200 bytes, entry 2
            // has 200 + 53 * 2 = 306.
            const int n = colon > 0 ? step.mid(colon + 1).toInt() : size > 0 ? size : 200 + 53 * i;
            s.page = pageOf(step.at(1));
            s.payload = testPayload(i, n);
            s.seq = queue.append(s.page, s.payload);
            *stored << s;
        } else {
            // A failed check in a helper returns from the helper only. A caller that must not go
            // on after it has to ask QTest::currentTestFailed().
            QVERIFY2(queue.remove(stored->at(step.mid(1).toInt()).seq), qPrintable(step));
        }
    }
}

// The queue holds exactly the `survivors` (indexes into `stored`), each on
// its page in order and with its payload.
void expectEntries(DeliveryQueue &queue, const QVector<Stored> &stored, const QList<int> &survivors)
{
    qint64 bytes = 0;
    // One list per page, indexed by the numeric value of Page, which therefore has to run from 0
    // to PageCount - 1.
    QVector<quint64> expected[DeliveryQueue::PageCount];
    for (const int i : survivors) {
        expected[int(stored.at(i).page)] << stored.at(i).seq;
        bytes += stored.at(i).payload.size();
    }
    for (int p = 0; p < DeliveryQueue::PageCount; ++p) {
        // Survivors may be listed in any order; the queue has to return each page's numbers in
        // ascending order, which is also the order of appending.
        std::sort(expected[p].begin(), expected[p].end());
        QCOMPARE(queue.seqs(Page(p)), expected[p]);
        QCOMPARE(queue.isEmpty(Page(p)), expected[p].isEmpty());
    }
    // The totals span the pages: the count is of entries and bytes() is the sum of payload sizes
    // alone, without the 32-byte record headers.
    QCOMPARE(queue.totalCount(), qsizetype(survivors.size()));
    QCOMPARE(queue.bytes(), bytes);
    for (const int i : survivors) {
        const std::optional<DeliveryQueue::Entry> e = queue.entry(stored.at(i).seq);
        QVERIFY2(e, qPrintable(QStringLiteral("entry %1 is missing").arg(i)));
        QCOMPARE(e->page, stored.at(i).page);
        QVERIFY2(e->payload == stored.at(i).payload, qPrintable(QStringLiteral("entry %1 differs").arg(i)));
    }
}

QStringList segmentFiles(const QString &folder)
{
    // Sorting by name is sorting by id, because segmentName() pads ids to six digits. Other files
    // in the folder do not match the pattern and are left out.
    return QDir(folder).entryList({QStringLiteral("queue-*.log")}, QDir::Files, QDir::Name);
}

QString segmentName(int id)
{
    return QStringLiteral("queue-%1.log").arg(id, 6, 10, QLatin1Char('0'));
}

// The queue's debug lines, kept while it lives, and still printed.
class MessageLog
{
public:
    // The handler is a plain function, so its state is static and only one MessageLog may live at
    // a time. A nested one would clear the lines of the first and store handler() as its own
    // predecessor, which would then call itself without end.
    MessageLog()
    {
        s_lines.clear();
        s_previous = qInstallMessageHandler(handler);
    }
    ~MessageLog() { qInstallMessageHandler(s_previous); }

    bool has(const QString &part) const
    {
        for (const QString &line : qAsConst(s_lines)) {
            if (line.contains(part))
                return true;
        }
        return false;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        s_lines << text;
        if (s_previous)
            s_previous(type, context, text);
    }

    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

// The file format, written here from its description with zlib's CRC-32.
quint32 zcrc(const QByteArray &bytes)
{
    // For empty input the CRC-32 is 0, and that is the payload checksum a done record carries.
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

// Fixes the byte order whatever the host's is, so the expected bytes are the same on every
// machine.
template<typename T> QByteArray le(T value)
{
    QByteArray bytes(int(sizeof(T)), Qt::Uninitialized);
    qToLittleEndian<T>(value, bytes.data());
    return bytes;
}

QByteArray fileHeader(quint8 version, quint64 nextSeq)
{
    // The array of three zeros needs its explicit length, as a string literal would end at the
    // first zero byte. The same holds for the gaps in record().
    return QByteArray("MXDQ") + char(version) + QByteArray(3, '\0') + le<quint64>(nextSeq);
}

// Offsets in the header: magic 0, type 4, page 5, zeros 6, payload size 8, payload checksum 12,
// sequence number 16, zeros 24, header checksum 28. Two checksums let a reader tell a damaged
// header, whose size field means nothing, from a damaged payload, whose end is still known.
QByteArray record(quint8 type, quint8 page, const QByteArray &payload, quint64 seq)
{
    QByteArray h = QByteArray("MXRC") + char(type) + char(page) + QByteArray(2, '\0')
        + le<quint32>(quint32(payload.size())) + le<quint32>(zcrc(payload)) + le<quint64>(seq) + QByteArray(4, '\0');
    // The header checksum covers the 28 bytes before it and not the payload. It has to be computed
    // last, once the other fields are in place.
    return h + le<quint32>(zcrc(h)) + payload;
}

QByteArray entryRecord(Page page, const QByteArray &payload, quint64 seq)
{
    return record(1, quint8(page), payload, seq);
}

// The number is that of the entry being finished; a done record has none of its own. Page is 0 and
// the payload empty, so it takes 32 bytes.
QByteArray doneRecord(quint64 seq)
{
    return record(2, 0, QByteArray(), seq);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives the same empty array as an empty file, so a comparison
    // with expected bytes fails in both cases.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // Creates the file but not its folder, which is why fileFormat() makes the folder first.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The kinds that speak of the last record need a file that ends with an entry's record, whose
// payload size is passed to damage() to find where it starts.
enum class Damage {
    None,
    ShortHeader, // the last record's header cut short
    ShortPayload, // the last record's payload cut short
    PayloadChecksum, // a byte of the last payload changed
    HeaderChecksum, // a byte of the last record's header changed
    Zeros, // zeros after the last record, as a power cut can leave
    FirstHeader, // a byte of the first record's header changed
    FirstPayload, // a byte of the first record's payload changed
};

void flipByte(const QString &path, qint64 at)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(at));
    char c;
    QVERIFY(f.getChar(&c));
    // Reading the byte moved the position past it, so the file is wound back before the changed
    // byte is written over it.
    QVERIFY(f.seek(at));
    // Flipping one bit always changes the byte, and the file keeps its length, so only a checksum
    // can reveal the damage.
    QVERIFY(f.putChar(char(c ^ 0x20)));
}

void damage(const QString &path, Damage how, qint64 lastPayload)
{
    const qint64 size = QFileInfo(path).size();
    // Start of the last record, counted back from the end. For the script "+r +p +r +m -1 +p" the
    // payloads are 200, 253, 306, 359 and 412 bytes and there are six records, so the size is 16 +
    // 6 * 32 + 1530 = 1738 and the last record starts at 1738 - 32 - 412 = 1294.
    const qint64 last = size - RecordHeaderSize - lastPayload;
    QFile f(path);
    switch (how) {
    case Damage::None:
        break;
    case Damage::ShortHeader:
        // Leaves 10 of the header's 32 bytes, enough for the magic but not for the size or the
        // checksum.
        QVERIFY(f.resize(last + 10));
        break;
    case Damage::ShortPayload:
        QVERIFY(f.resize(size - lastPayload / 2));
        break;
    case Damage::PayloadChecksum:
        flipByte(path, size - 1);
        break;
    case Damage::HeaderChecksum:
        // Byte 16 of the header is the lowest byte of the sequence number. The magic and the size
        // stay valid, so the header checksum alone can give the record away.
        flipByte(path, last + 16);
        break;
    case Damage::Zeros:
        QVERIFY(f.open(QIODevice::Append));
        QCOMPARE(f.write(QByteArray(4096, '\0')), qint64(4096));
        break;
    case Damage::FirstHeader:
        flipByte(path, FileHeaderSize + 16);
        break;
    case Damage::FirstPayload:
        // The sixth byte of the first payload, which must be at least that long. The record's
        // header stays intact.
        flipByte(path, FileHeaderSize + RecordHeaderSize + 5);
        break;
    }
}

} // namespace

// QTest passes column values through QVariant, which needs the enum known as a metatype. The macro
// has to stand at global scope, hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Damage)

class TestDeliveryQueue : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void replay_data();
    void replay();
    void sequenceGrowsAcrossRestarts_data();
    void sequenceGrowsAcrossRestarts();
    void fileFormat_data();
    void fileFormat();
    void writesFormatVersionOne();
    void rotation_data();
    void rotation();
    void bound_data();
    void bound();
    void boundAppliesAtOpen();
    void unreadableEntryIsGivenUp();
    void syncsAreGrouped();
    void storageFailure_data();
    void storageFailure();
    void killedWriterLosesNothing();
    void fullDisk();

private:
    // Owns the directory on disk: replacing or destroying the pointer deletes the folder with its
    // contents.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
};

void TestDeliveryQueue::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Only a path: the folder does not exist yet, so the first open() of a test also has to create
    // it.
    m_folder = m_dir->filePath(QStringLiteral("queue"));
}

void TestDeliveryQueue::replay_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QList<int>>("survivors");
    QTest::addColumn<bool>("debugLine");

    QTest::newRow("nothing stored") << "" << Damage::None << QList<int> {} << false;
    QTest::newRow("one entry on each page") << "+r +p +m" << Damage::None << QList<int> {0, 1, 2} << false;
    QTest::newRow("order kept on each page")
        << "+r +p +r +m +r +p +m +m" << Damage::None << QList<int> {0, 1, 2, 3, 4, 5, 6, 7} << false;
    QTest::newRow("removed entries do not come back")
        << "+r +p +r +m +r -0 -3 -4" << Damage::None << QList<int> {1, 2} << false;
    QTest::newRow("removed out of order") << "+r +r +r +r -2 -1" << Damage::None << QList<int> {0, 3} << false;
    QTest::newRow("every entry removed") << "+r +p -0 -1" << Damage::None << QList<int> {} << false;

    // Ends in an append, so damage at the end can cost entry 4 only. Entry 1 is already removed by
    // a done record in the middle, and it must stay away in each of these rows, also when the
    // damage comes before that record.
    const QString torn = QStringLiteral("+r +p +r +m -1 +p");
    QTest::newRow("short record header at the end") << torn << Damage::ShortHeader << QList<int> {0, 2, 3} << true;
    QTest::newRow("short payload at the end") << torn << Damage::ShortPayload << QList<int> {0, 2, 3} << true;
    QTest::newRow("payload checksum mismatch at the end")
        << torn << Damage::PayloadChecksum << QList<int> {0, 2, 3} << true;
    QTest::newRow("header checksum mismatch at the end")
        << torn << Damage::HeaderChecksum << QList<int> {0, 2, 3} << true;
    // Entry 4 lies whole before the zeros and is kept, yet the extra bytes must still be reported
    // in the debug output.
    QTest::newRow("zeros after the last record") << torn << Damage::Zeros << QList<int> {0, 2, 3, 4} << true;
    QTest::newRow("a damaged header in the middle costs only its record")
        << torn << Damage::FirstHeader << QList<int> {2, 3, 4} << true;
    QTest::newRow("a damaged payload in the middle costs only its entry")
        << torn << Damage::FirstPayload << QList<int> {2, 3, 4} << true;
}

void TestDeliveryQueue::replay()
{
    QFETCH(QString, script);
    // This variable hides the helper function of the same name, which is why the call below is
    // written ::damage.
    QFETCH(Damage, damage);
    QFETCH(QList<int>, survivors);
    QFETCH(bool, debugLine);

    QVector<Stored> stored;
    {
        // The inner scope ends this queue before its file is damaged and a second queue opens the
        // same folder; one still open would keep the folder locked.
        DeliveryQueue queue;
        QVERIFY(queue.open(m_folder));
        play(queue, script, &stored);
        if (QTest::currentTestFailed())
            return;
    }
    const QStringList files = segmentFiles(m_folder);
    // Finding the damaged record relies on a single file, so the scripts must stay below the
    // default segment limit.
    QCOMPARE(files.size(), 1);
    const QString path = m_folder + QLatin1Char('/') + files.first();
    ::damage(path, damage, stored.isEmpty() ? 0 : stored.last().payload.size());

    DeliveryQueue queue;
    {
        // Listens during open() only. The check works both ways: a damaged file must be named by
        // its path, and an intact one must not be mentioned.
        MessageLog log;
        QVERIFY(queue.open(m_folder));
        QCOMPARE(log.has(path), debugLine);
    }
    QVERIFY(queue.isOnDisk());
    expectEntries(queue, stored, survivors);
    if (QTest::currentTestFailed())
        return;

    // What is written after the damage is found again.
    play(queue, QStringLiteral("+m"), &stored);
    queue.close();
    QVERIFY(queue.open(m_folder));
    // The new entry must be found behind the damaged spot, so a torn end may not swallow or hide
    // what is appended after it.
    expectEntries(queue, stored, survivors + QList<int> {stored.size() - 1});
}

void TestDeliveryQueue::sequenceGrowsAcrossRestarts_data()
{
    QTest::addColumn<QString>("script");

    QTest::newRow("entries kept") << "+r +p +m";
    // With no entry left to read a highest number from, the next number can only come from what
    // the file header keeps.
    QTest::newRow("everything removed, the files cut back") << "+r +p +m -0 -1 -2";
}

void TestDeliveryQueue::sequenceGrowsAcrossRestarts()
{
    QFETCH(QString, script);

    QVector<Stored> stored;
    {
        DeliveryQueue queue;
        QVERIFY(queue.open(m_folder));
        play(queue, script, &stored);
    }
    DeliveryQueue queue;
    QVERIFY(queue.open(m_folder));
    // A number used twice would let an old done record remove a new entry, so the new one must lie
    // above each earlier number, removed entries included.
    const quint64 next = queue.append(Page::Ranking, "x");
    for (const Stored &s : qAsConst(stored))
        QVERIFY(next > s.seq);
}

void TestDeliveryQueue::fileFormat_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("error");
    // "seq page payload" for each entry that comes back
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<quint64>("nextSeq");

    // Entry 8 is gone through its done record. The highest number seen is 9, so the next is 10,
    // above the header's 7.
    QTest::newRow("entries and a done record")
        << fileHeader(1, 7) + entryRecord(Page::Ranking, "ranking", 7) + entryRecord(Page::Matches, "matches", 8)
            + entryRecord(Page::Position, "position", 9) + doneRecord(8)
        << true << QString() << QStringList {"7 0 ranking", "9 1 position"} << quint64(10);
    QTest::newRow("the file header's number is a floor") << fileHeader(1, 40) + entryRecord(Page::Ranking, "x", 7)
                                                         << true << QString() << QStringList {"7 0 x"} << quint64(40);
    // Five of the header's 16 bytes, as when writing stopped early. The file holds no entry that
    // could be lost, so the queue opens and numbering starts at 1.
    QTest::newRow("file header cut short, nothing in it")
        << QByteArray("MXDQ\x01", 5) << true << QString() << QStringList {} << quint64(1);
    QTest::newRow("a later format is left alone") << fileHeader(2, 1) + entryRecord(Page::Ranking, "x", 1) << false
                                                  << "written in format 2" << QStringList {} << quint64(1);
    QTest::newRow("not a queue file") << QByteArray("these are not the bytes of a queue") << false
                                      << "not a delivery queue file" << QStringList {} << quint64(1);
}

void TestDeliveryQueue::fileFormat()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, opens);
    QFETCH(QString, error);
    QFETCH(QStringList, entries);
    QFETCH(quint64, nextSeq);

    QVERIFY(QDir().mkpath(m_folder));
    const QString path = m_folder + QLatin1Char('/') + segmentName(1);
    QVERIFY(writeFile(path, file));

    DeliveryQueue queue;
    QSignalSpy failed(&queue, &DeliveryQueue::storageFailed);
    QCOMPARE(queue.open(m_folder), opens);
    QCOMPARE(queue.isOnDisk(), opens);
    // A refused file is reported by exactly one signal, with the same text as errorString(), and
    // its bytes must be untouched afterwards.
    QCOMPARE(failed.count(), opens ? 0 : 1);
    if (!opens) {
        QVERIFY2(queue.errorString().contains(error), qPrintable(queue.errorString()));
        QCOMPARE(failed.first().first().toString(), queue.errorString());
        QCOMPARE(readFile(path), file);
    }
    QStringList got;
    for (int p = 0; p < DeliveryQueue::PageCount; ++p) {
        for (const quint64 seq : queue.seqs(Page(p))) {
            const std::optional<DeliveryQueue::Entry> e = queue.entry(seq);
            QVERIFY(e);
            got << QStringLiteral("%1 %2 %3").arg(seq).arg(p).arg(QString::fromLatin1(e->payload));
        }
    }
    // Pages are walked in turn, so the lines come grouped by page and are sorted as text. Rows
    // must list them in text order, where "10 ..." would stand before "9 ...".
    got.sort();
    QCOMPARE(got, entries);
    // Also runs after a failed open: the queue then works from memory and still hands out numbers,
    // from 1 in the refused rows.
    QCOMPARE(queue.append(Page::Ranking, "y"), nextSeq);
}

// The bytes on disk, exactly: a later version must still read these files.
void TestDeliveryQueue::writesFormatVersionOne()
{
    DeliveryQueue queue;
    QVERIFY(queue.open(m_folder));
    QCOMPARE(queue.append(Page::Matches, "abc"), quint64(1));
    QCOMPARE(queue.append(Page::Ranking, "de"), quint64(2));
    QVERIFY(queue.remove(1));
    // Closed before the bytes are compared, so the file is in its final state.
    queue.close();

    QCOMPARE(segmentFiles(m_folder), QStringList {segmentName(1)});
    // The header still says 1 after two appends: it holds the next number as of the file's
    // creation and is not rewritten for each entry. The whole file is 16 + 35 + 34 + 32 = 117
    // bytes.
    QCOMPARE(readFile(m_folder + QLatin1Char('/') + segmentName(1)),
             fileHeader(1, 1) + entryRecord(Page::Matches, "abc", 1) + entryRecord(Page::Ranking, "de", 2)
                 + doneRecord(1));
}

void TestDeliveryQueue::rotation_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<int>>("files");
    QTest::addColumn<QList<int>>("survivors");

    // A file takes three entries of 1000 bytes and a few done records; a
    // record goes to the newest file.
    QTest::newRow("the oldest file goes once its entries are done")
        << "+r +r +r +p -0 -1 -2" << QList<int> {2} << QList<int> {3};
    QTest::newRow("an entry removed out of order keeps its file")
        << "+r +r +r +p -1" << QList<int> {1, 2} << QList<int> {0, 2, 3};
    // File 2 holds the done record of entry 0, which lies in file 1: were
    // file 2 deleted first, entry 0 would come back.
    QTest::newRow("a done file waits for an older one")
        << "+r +r +r +p -0 +p +p +m -3 -4 -5" << QList<int> {1, 2, 3} << QList<int> {1, 2, 6};
    QTest::newRow("then both go, oldest first")
        << "+r +r +r +p -0 +p +p +m -3 -4 -5 -1 -2" << QList<int> {3} << QList<int> {6};
    // The newest file is not deleted with the others. It stays as number 2, cut back to its
    // header, which carries the sequence number on.
    QTest::newRow("everything done: one bare file")
        << "+r +r +r +p +p -0 -1 -2 -3 -4" << QList<int> {2} << QList<int> {};
}

void TestDeliveryQueue::rotation()
{
    QFETCH(QString, script);
    QFETCH(QList<int>, files);
    QFETCH(QList<int>, survivors);

    QStringList names;
    for (const int id : qAsConst(files))
        names << segmentName(id);
    const int size = 1000;

    QVector<Stored> stored;
    DeliveryQueue queue;
    // 16 + 3 * 1032 + 4 * 32 = 3240 bytes. Three entries fill 3112; a fourth would reach 4144 and
    // so opens the next file, while up to four done records still fit behind the three.
    queue.setSegmentLimit(FileHeaderSize + 3 * (RecordHeaderSize + size) + 4 * RecordHeaderSize);
    QVERIFY(queue.open(m_folder));
    play(queue, script, &stored, size);
    QCOMPARE(segmentFiles(m_folder), names);
    expectEntries(queue, stored, survivors);

    queue.close();
    QVERIFY(queue.open(m_folder));
    expectEntries(queue, stored, survivors);
    // Opening again must neither start a new file nor delete one that still waits for an older
    // file.
    QCOMPARE(segmentFiles(m_folder), names);
    if (survivors.isEmpty())
        QCOMPARE(QFileInfo(m_folder + QLatin1Char('/') + names.last()).size(), FileHeaderSize);
}

void TestDeliveryQueue::bound_data()
{
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<int>>("survivors");
    QTest::addColumn<QList<int>>("reports");

    // Entries of 1000 bytes unless said otherwise.
    QTest::newRow("under the bound") << qint64(5000) << "+r +p +m +r" << QList<int> {0, 1, 2, 3} << QList<int> {};
    QTest::newRow("exactly at the bound") << qint64(4000) << "+r +p +m +r" << QList<int> {0, 1, 2, 3} << QList<int> {};
    QTest::newRow("one past drops the oldest")
        << qint64(4000) << "+r +r +r +r +r" << QList<int> {1, 2, 3, 4} << QList<int> {1};
    // Entry 3 brings the total to 4000 and pushes out entry 0, then entry 4 pushes out entry 1.
    // Those are two appends, hence two reports of one entry each.
    QTest::newRow("the oldest by number, whatever its page")
        << qint64(3000) << "+m +p +r +r +r" << QList<int> {2, 3, 4} << QList<int> {1, 1};
    QTest::newRow("a removed entry frees its room")
        << qint64(4000) << "+r +r +r +r -1 +r" << QList<int> {0, 2, 3, 4} << QList<int> {};
    // 4000 + 2500 = 6500 is over the bound until three entries are gone, which leaves 3500. One
    // append makes one report, carrying the count 3.
    QTest::newRow("a large entry drops several at once")
        << qint64(4000) << "+r +p +m +r +r:2500" << QList<int> {3, 4} << QList<int> {3};
    // The newest entry is kept even when it alone exceeds the bound; dropping stops once nothing
    // older is left.
    QTest::newRow("an entry larger than the bound stays alone")
        << qint64(4000) << "+r +p +m:5000" << QList<int> {2} << QList<int> {2};
}

void TestDeliveryQueue::bound()
{
    QFETCH(qint64, bound);
    QFETCH(QString, script);
    QFETCH(QList<int>, survivors);
    QFETCH(QList<int>, reports);

    QVector<Stored> stored;
    DeliveryQueue queue;
    queue.setByteBound(bound);
    QSignalSpy dropped(&queue, &DeliveryQueue::dropped);
    QVERIFY(queue.open(m_folder));
    play(queue, script, &stored, 1000);
    expectEntries(queue, stored, survivors);
    QList<int> got;
    for (const QList<QVariant> &args : qAsConst(dropped))
        got << args.first().toInt();
    // Compares the counts in order, so both the number of signals and the number of entries in
    // each are checked.
    QCOMPARE(got, reports);

    // What was given up stays given up.
    queue.close();
    QVERIFY(queue.open(m_folder));
    expectEntries(queue, stored, survivors);
}

void TestDeliveryQueue::boundAppliesAtOpen()
{
    QVector<Stored> stored;
    {
        DeliveryQueue queue;
        QVERIFY(queue.open(m_folder));
        play(queue, QStringLiteral("+r +p +m +r"), &stored, 1000);
    }
    DeliveryQueue queue;
    // Set before open(), because the stored 4000 bytes are cut down while opening. Without entry 0
    // there are still 3000, so entry 1 goes too and 2000 remain, told in one signal.
    queue.setByteBound(2500);
    QSignalSpy dropped(&queue, &DeliveryQueue::dropped);
    QVERIFY(queue.open(m_folder));
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.first().first().toInt(), 2);
    expectEntries(queue, stored, {2, 3});
}

// A file changed under the queue after it was read (a failing disk): the
// entry is given up, the others are served and still there after a restart.
void TestDeliveryQueue::unreadableEntryIsGivenUp()
{
    QVector<Stored> stored;
    DeliveryQueue queue;
    QSignalSpy dropped(&queue, &DeliveryQueue::dropped);
    QVERIFY(queue.open(m_folder));
    play(queue, QStringLiteral("+r +r +p"), &stored);
    // Offset 16 + 32 + 5 = 53 lies in the payload of entry 0. The queue is still open and has
    // already accepted the entry, so the damage shows only when the payload is read back and its
    // checksum fails.
    flipByte(m_folder + QLatin1Char('/') + segmentName(1), FileHeaderSize + RecordHeaderSize + 5);

    MessageLog log;
    // Asking for the head finds entry 0 unreadable, gives it up and moves on to the next entry of
    // the same page within the one call.
    const std::optional<DeliveryQueue::Entry> head = queue.head(Page::Ranking);
    QVERIFY(head);
    QCOMPARE(head->seq, stored.at(1).seq);
    QCOMPARE(head->payload, stored.at(1).payload);
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.first().first().toInt(), 1);
    QVERIFY(log.has(QStringLiteral("cannot be read back")));
    expectEntries(queue, stored, {1, 2});

    queue.close();
    QVERIFY(queue.open(m_folder));
    expectEntries(queue, stored, {1, 2});
}

// A burst pays one sync, not one per entry; the entries and what the files
// hold after a restart are the same either way, so this is the only way to
// see it.
void TestDeliveryQueue::syncsAreGrouped()
{
    DeliveryQueue queue;
    // With no delay the sync is due as soon as the event loop runs. The appends below never return
    // to the loop, so they must all share that sync.
    queue.setSyncDelay(0);
    QVERIFY(queue.open(m_folder));
    // Settles whatever opening wrote, so the count taken next is a clean baseline.
    queue.sync();
    const int before = queue.syncCount();
    QVERIFY(!queue.hasUnsyncedWrites());

    QVector<Stored> stored;
    for (int i = 0; i < 50; ++i)
        play(queue, QStringLiteral("+r"), &stored, 3000);
    QVERIFY(queue.hasUnsyncedWrites());
    // QTRY_VERIFY runs the event loop while it waits, and that is what lets the pending sync
    // happen.
    QTRY_VERIFY(!queue.hasUnsyncedWrites());
    QCOMPARE(queue.syncCount(), before + 1);

    // A removal writes a done record, so it needs a sync too and shares it with the append that
    // follows.
    play(queue, QStringLiteral("-0 +p"), &stored, 3000);
    QTRY_VERIFY(!queue.hasUnsyncedWrites());
    QCOMPARE(queue.syncCount(), before + 2);
}

void TestDeliveryQueue::storageFailure_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("error");

    // Paths that no one can write to, root included.
    QTest::newRow("folder under a regular file") << "under-file" << qt_error_string(ENOTDIR);
    // The expected text comes from the system's own message for the error code, so the row does
    // not depend on the language it is shown in.
    QTest::newRow("folder is a regular file") << "is-file" << qt_error_string(EEXIST);
    QTest::newRow("folder held by another queue") << "locked"
                                                  << "in use by another running copy";
}

void TestDeliveryQueue::storageFailure()
{
    QFETCH(QString, how);
    QFETCH(QString, error);

    QString folder = m_folder;
    // Lives as long as the whole test, since it must hold the folder while the other queue tries.
    // In the other rows it is never opened.
    DeliveryQueue holder;
    if (how == QLatin1String("locked")) {
        QVERIFY(holder.open(folder));
    } else {
        QVERIFY(writeFile(m_dir->filePath(QStringLiteral("file")), "x"));
        folder = m_dir->filePath(how == QLatin1String("is-file") ? QStringLiteral("file") : QStringLiteral("file/sub"));
    }

    DeliveryQueue queue;
    queue.setByteBound(2500);
    QSignalSpy failed(&queue, &DeliveryQueue::storageFailed);
    QSignalSpy dropped(&queue, &DeliveryQueue::dropped);
    QVERIFY(!queue.open(folder));
    QVERIFY(!queue.isOnDisk());
    QVERIFY2(queue.errorString().contains(error), qPrintable(queue.errorString()));

    // Documents are still stored for their posts, under the same bound,
    // and the failure is told once.
    QVector<Stored> stored;
    // The third entry makes 3000 bytes, over the bound of 2500, so entry 0 is dropped. Removing
    // entry 1 leaves 1000, and the last append makes 2000: entries 2 and 3 remain after a single
    // drop.
    play(queue, QStringLiteral("+r +p +m -1 +r"), &stored, 1000);
    expectEntries(queue, stored, {2, 3});
    QCOMPARE(queue.head(Page::Matches)->payload, stored.at(2).payload);
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), queue.errorString());

    if (how == QLatin1String("locked")) {
        holder.close();
        // The same object can try again after a failure: once the holder lets go of the folder,
        // open() succeeds and the error text is cleared.
        QVERIFY(queue.open(folder));
        QVERIFY(queue.isOnDisk());
        QVERIFY(queue.errorString().isEmpty());
    }
}

// A writer killed in the middle of a burst: everything it was told was
// stored comes back, and nothing it was told was removed.
void TestDeliveryQueue::killedWriterLosesNothing()
{
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Small files, so that the burst makes and deletes many of them.
    writer.start(QStringLiteral(QUEUE_WRITER), {m_folder, QStringLiteral("131072")});
    QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));

    QByteArray out;
    while (out.count("\na ") < 500) {
        // Fails when the writer ends early or stays silent for 20 seconds, so a stuck writer
        // cannot hang the test.
        QVERIFY2(writer.waitForReadyRead(20000), "the writer stopped");
        out += writer.readAllStandardOutput();
    }
    writer.kill();
    QVERIFY(writer.waitForFinished(20000));
    // Shows that the kill ended the writer and that it had not finished by itself.
    QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
    // Lines written before the kill can still be waiting in the pipe, and they count as promises
    // too.
    out += writer.readAllStandardOutput();
    // A line cut by the kill says nothing.
    out.truncate(out.lastIndexOf('\n') + 1);

    QMap<quint64, int> appended;
    // "-" announces a removal and "r" confirms it. An entry announced but not confirmed may be
    // there or gone, so the loop below checks neither.
    QSet<quint64> removing, removed;
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.first() == "a")
            appended.insert(f.at(1).toULongLong(), f.at(2).toInt());
        else if (f.first() == "-")
            removing.insert(f.at(1).toULongLong());
        else if (f.first() == "r")
            removed.insert(f.at(1).toULongLong());
    }
    QVERIFY(appended.size() >= 500);

    DeliveryQueue queue;
    QVERIFY2(queue.open(m_folder), qPrintable(queue.errorString()));
    int checked = 0;
    for (auto it = appended.cbegin(); it != appended.cend(); ++it) {
        const std::optional<DeliveryQueue::Entry> e = queue.entry(it.key());
        if (removed.contains(it.key())) {
            QVERIFY2(!e, qPrintable(QStringLiteral("removed entry %1 came back").arg(it.value())));
        } else if (!removing.contains(it.key())) {
            QVERIFY2(e, qPrintable(QStringLiteral("entry %1 was lost").arg(it.value())));
            QCOMPARE(int(e->page), it.value() % DeliveryQueue::PageCount);
            // Page and payload follow from the writer's index alone, so nothing has to be passed
            // along: index 10 has 8000 + (10 % 7) * 1000 = 11000 bytes.
            QVERIFY(e->payload == testPayload(it.value(), 8000 + (it.value() % 7) * 1000));
            ++checked;
        }
    }
    // Without this the test would also pass if each entry had been removed or was under removal.
    QVERIFY(checked > 0);
    // Beside those, at most the entry whose append the kill interrupted.
    const int next = appended.size();
    for (int p = 0; p < DeliveryQueue::PageCount; ++p) {
        for (const quint64 seq : queue.seqs(Page(p))) {
            if (appended.contains(seq))
                continue;
            // The writer appends one entry at a time, so an unannounced one must carry the number
            // right after the highest announced. A second such entry would fail here.
            QCOMPARE(seq, appended.lastKey() + 1);
            QVERIFY(queue.entry(seq)->payload == testPayload(next, 8000 + (next % 7) * 1000));
        }
    }
}

// A disk that fills up: a small tmpfs in a private mount namespace. The
// test runs itself there again and reports what that run found.
void TestDeliveryQueue::fullDisk()
{
    // Set only in the inner run, where it holds the mount point; being empty marks the outer run.
    const QString inside = qEnvironmentVariable("MERLOX_QUEUE_TMPFS");
    if (inside.isEmpty()) {
        // "$0" is the first argument after the script of sh -c, here the test's temporary
        // directory.
        const QString mount = QStringLiteral("mount -t tmpfs -o size=1m tmpfs \"$0\"");
        QProcess probe;
        // Tries the mount alone first, so a system that does not permit it leads to a skip and not
        // to a failure. The mount goes away with the process and its namespace.
        probe.start(QStringLiteral("unshare"),
                    {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"), mount, m_dir->path()});
        if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            QSKIP(qPrintable(QStringLiteral("no private tmpfs can be mounted here: %1%2")
                                 .arg(probe.errorString(), QString::fromLocal8Bit(probe.readAllStandardError()))));
        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        // exec replaces the shell with this test program, limited to fullDisk, so the exit code
        // read below is the test's own.
        run.start(QStringLiteral("unshare"),
                  {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                   mount + QStringLiteral(" && MERLOX_QUEUE_TMPFS=\"$0\" exec \"$1\" fullDisk"), m_dir->path(),
                   QCoreApplication::applicationFilePath()});
        QVERIFY(run.waitForFinished(60000));
        const QByteArray out = run.readAll();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, out.constData());
        // An inner run that was skipped would also exit with 0, so the PASS line is required as
        // well.
        QVERIFY2(out.contains("PASS   : TestDeliveryQueue::fullDisk()"), out.constData());
        return;
    }

    // 1 MB, 600 KB of it taken by a file of someone else's: room for about
    // eight entries of 50 KB.
    const QString filler = inside + QStringLiteral("/filler");
    QVERIFY(writeFile(filler, QByteArray(600 * 1024, 'f')));
    const QString folder = inside + QStringLiteral("/queue");
    QVector<Stored> stored;
    QList<int> all;
    DeliveryQueue queue;
    QSignalSpy failed(&queue, &DeliveryQueue::storageFailed);
    QSignalSpy restored(&queue, &DeliveryQueue::storageRestored);
    QVERIFY(queue.open(folder));
    // Twelve entries need 600 KB where some 424 KB are free, so the later appends meet a full
    // disk. Each append still has to be accepted.
    for (int i = 0; i < 12; ++i) {
        play(queue, i % 2 ? QStringLiteral("+r") : QStringLiteral("+p"), &stored, 50 * 1024);
        all << i;
    }
    // Several appends follow the first failed write, yet the failure is told once.
    QCOMPARE(failed.count(), 1);
    QVERIFY2(failed.first().first().toString().contains(qt_error_string(ENOSPC)),
             qPrintable(failed.first().first().toString()));
    QVERIFY(!queue.isOnDisk());
    QVERIFY(queue.errorString().contains(qt_error_string(ENOSPC)));
    // Those written before the disk filled are read back, the others are
    // served from memory.
    expectEntries(queue, stored, all);
    if (QTest::currentTestFailed())
        return;

    // Room again: the next append writes what memory held, then itself.
    QVERIFY(QFile::remove(filler));
    // No waiting time between attempts, so the very next append tries the disk again.
    queue.setRetryInterval(0);
    play(queue, QStringLiteral("+m -0"), &stored, 50 * 1024);
    QCOMPARE(restored.count(), 1);
    QVERIFY(queue.isOnDisk());
    QVERIFY(queue.errorString().isEmpty());
    // Still the one failure from before: writing the backlog caused no further one.
    QCOMPARE(failed.count(), 1);
    queue.close();

    // Nothing torn where the write failed; every entry is on disk.
    MessageLog log;
    DeliveryQueue reopened;
    QVERIFY(reopened.open(folder));
    // Damage found while opening is logged with the file's path, as replay() checks, so the
    // absence of any segment name means that the files read cleanly.
    QVERIFY(!log.has(QStringLiteral("queue-")));
    all.removeFirst();
    // Entry 0 was removed and entry 12 is the one appended after the space came back, so entries 1
    // to 12 are expected.
    expectEntries(reopened, stored, all << 12);
}

// Starts a QCoreApplication, which gives the sync timer an event loop without needing a display.
// It also accepts a test function's name as an argument, which fullDisk() relies on to run itself.
QTEST_GUILESS_MAIN(TestDeliveryQueue)
#include "tst_deliveryqueue.moc"
