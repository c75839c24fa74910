#include "delivery/deliverystore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#ifndef Q_OS_WIN
#include <csignal>

#include <sys/resource.h>
#endif

namespace {

using Page = DeliveryStore::Page;

QByteArray document(int i, int size = 3000)
{
    QByteArray p(size, Qt::Uninitialized);
    quint32 x = 2654435761u * quint32(i + 1);
    for (int k = 0; k < size; ++k) {
        x = x * 1103515245u + 12345u;
        p[k] = char('a' + (x >> 16) % 26);
    }
    return p;
}

// Every payload waiting on each page, oldest first, read back.
QVector<QByteArray> payloads(DeliveryStore &store, Page page)
{
    QVector<QByteArray> out;
    for (const quint64 seq : store.seqs(page)) {
        const std::optional<DeliveryStore::Entry> e = store.entry(seq);
        out << (e ? e->payload : QByteArray("<unreadable>"));
    }
    return out;
}

#ifndef Q_OS_WIN
// While it lives, no file of this process can grow: writes fail as on a
// full disk, without a mount of its own. Windows has no such limit; there
// the storage faults' disk (a VFS under SQLite) stands for a full one.
class FilesCannotGrow
{
public:
    FilesCannotGrow()
    {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_limit);
        rlimit none = m_limit;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FilesCannotGrow()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_limit);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    rlimit m_limit {};
    void (*m_signal)(int) = nullptr;
};
#endif

} // namespace

// The delivery store on a real folder: what is appended comes back after a
// close or a kill, in order on each page; the file follows what waits; a
// damaged file or an unusable folder never stops the documents.
class TestDeliveryStore : public QObject
{
    Q_OBJECT

private slots:
    void keptAcrossReopen_data();
    void keptAcrossReopen();
    void sequenceNumbersNeverComeBack();
    void headAfterATakenDocument_data();
    void headAfterATakenDocument();
    void boundGivesUpTheOldest();
    void fileFollowsWhatWaits();
    void commitsMadeDurableInGroups();
    void checkpointWaitsForAQuietMoment_data();
    void checkpointWaitsForAQuietMoment();
    void refusedDocumentsKept();
    void damagedFile_data();
    void damagedFile();
    void damageFoundWhileRunning();
    void heldInMemoryWrittenOutWhenTheDiskWorksAgain();
    void folderUnusable();
    void secondCopyRefused();
    void killedWriterLosesNothingItWasToldStored();

private:
    QTemporaryDir m_dir;
};

void TestDeliveryStore::keptAcrossReopen_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("removedEvery");
    QTest::newRow("one document") << 1 << 0;
    QTest::newRow("many, none taken") << 300 << 0;
    QTest::newRow("many, every other taken") << 300 << 2;
    QTest::newRow("all taken") << 50 << 1;
}

void TestDeliveryStore::keptAcrossReopen()
{
    QFETCH(int, count);
    QFETCH(int, removedEvery);
    const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVector<QByteArray> expected[DeliveryStore::PageCount];
    {
        DeliveryStore store;
        QVERIFY(store.open(folder));
        QVERIFY(store.isOnDisk());
        for (int i = 0; i < count; ++i) {
            const Page page = Page(i % 3);
            const quint64 seq = store.append(page, document(i));
            if (removedEvery && i % removedEvery == 0)
                QVERIFY(store.remove(seq));
            else
                expected[i % 3] << document(i);
        }
        QCOMPARE(store.remove(123456), false);
    }
    DeliveryStore store;
    QVERIFY(store.open(folder));
    for (int page = 0; page < DeliveryStore::PageCount; ++page)
        QCOMPARE(payloads(store, Page(page)), expected[page]);
    QCOMPARE(int(store.totalCount()), int(expected[0].size() + expected[1].size() + expected[2].size()));
}

void TestDeliveryStore::sequenceNumbersNeverComeBack()
{
    // The delivery tells apart a new document from one tried again by its
    // sequence number: one given again after the store emptied would be
    // taken for a retry.
    const QString folder = m_dir.filePath(QStringLiteral("seq"));
    DeliveryStore store;
    QVERIFY(store.open(folder));
    const quint64 first = store.append(Page::Ranking, document(1));
    QVERIFY(store.remove(first));
    const quint64 second = store.append(Page::Ranking, document(2));
    QVERIFY(second > first);
    store.close();
    QVERIFY(store.open(folder));
    QVERIFY(store.append(Page::Matches, document(3)) > second);
}

void TestDeliveryStore::headAfterATakenDocument_data()
{
    // Appended: ranking 0, ranking 1, matches 2, ranking 3. `after` is the
    // index of the document the site just took (-1: none), `expected` the
    // ranking document given next (-1: none).
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("readBack");

    for (const bool readBack : {false, true}) {
        const char *from = readBack ? ", read back" : ", from memory";
        QTest::addRow("none taken: the oldest%s", from) << -1 << 0 << readBack;
        QTest::addRow("the oldest taken: the next%s", from) << 0 << 1 << readBack;
        QTest::addRow("past another page's document%s", from) << 1 << 3 << readBack;
        QTest::addRow("another page's document taken%s", from) << 2 << 3 << readBack;
        QTest::addRow("the last taken: none%s", from) << 3 << -1 << readBack;
    }
}

void TestDeliveryStore::headAfterATakenDocument()
{
    QFETCH(int, after);
    QFETCH(int, expected);
    QFETCH(bool, readBack);
    DeliveryStore store;
    if (readBack)
        store.setRecentBound(0);
    QVERIFY(store.open(m_dir.filePath(QStringLiteral("after-") + QString::fromLatin1(QTest::currentDataTag()))));
    const Page pages[] {Page::Ranking, Page::Ranking, Page::Matches, Page::Ranking};
    QVector<quint64> seqs;
    for (int i = 0; i < 4; ++i)
        seqs << store.append(pages[i], document(i));

    const quint64 taken = after < 0 ? 0 : seqs.at(after);
    QCOMPARE(store.hasAfter(Page::Ranking, taken), expected >= 0);
    const std::optional<DeliveryStore::Entry> head = store.head(Page::Ranking, taken);
    QCOMPARE(head.has_value(), expected >= 0);
    if (head) {
        QCOMPARE(head->seq, seqs.at(expected));
        QCOMPARE(head->payload, document(expected));
    }
    // Nothing was taken out by looking.
    QCOMPARE(int(store.totalCount()), 4);
}

void TestDeliveryStore::boundGivesUpTheOldest()
{
    const QString folder = m_dir.filePath(QStringLiteral("bound"));
    DeliveryStore store;
    QVERIFY(store.open(folder));
    QSignalSpy dropped(&store, &DeliveryStore::dropped);
    // Room for three documents of 3000 bytes.
    store.setByteBound(3 * DeliveryStore::RowOverhead + 3 * 3000 + 10);
    for (int i = 0; i < 5; ++i)
        store.append(Page(i % 3), document(i));
    QCOMPARE(int(store.totalCount()), 3);
    int told = 0;
    for (const QList<QVariant> &signal : dropped)
        told += signal.at(0).toInt();
    QCOMPARE(told, 2);
    // The oldest went: documents 0 and 1, across pages.
    QCOMPARE(payloads(store, Page::Ranking), QVector<QByteArray> {document(3)});
    QCOMPARE(payloads(store, Page::Position), QVector<QByteArray> {document(4)});
    QCOMPARE(payloads(store, Page::Matches), QVector<QByteArray> {document(2)});
    // One larger than the bound is kept alone.
    store.append(Page::Ranking, document(9, 20000));
    QCOMPARE(int(store.totalCount()), 1);
    store.close();
    QVERIFY(store.open(folder));
    QCOMPARE(payloads(store, Page::Ranking), QVector<QByteArray> {document(9, 20000)});
}

void TestDeliveryStore::fileFollowsWhatWaits()
{
    // One page held with a few documents while 60 MB flow on the others:
    // the space of the documents taken is reused, and given back once
    // nothing waits.
    const QString folder = m_dir.filePath(QStringLiteral("space"));
    DeliveryStore store;
    QVERIFY(store.open(folder));
    for (int i = 0; i < 20; ++i)
        store.append(Page::Matches, document(i, 2000));
    for (int i = 0; i < 2000; ++i) {
        const quint64 seq = store.append(Page(i % 2), document(i, 30000));
        QVERIFY(store.remove(seq));
    }
    store.checkpoint();
    const qint64 held = QFileInfo(store.filePath()).size();
    QVERIFY2(held < 2 * 1024 * 1024, qPrintable(QString::number(held)));
    for (const quint64 seq : store.seqs(Page::Matches))
        store.remove(seq);
    // A burst waiting, then taken: the file grows with it and shrinks back.
    for (int i = 0; i < 300; ++i)
        store.append(Page::Ranking, document(i, 30000));
    store.checkpoint();
    QVERIFY(QFileInfo(store.filePath()).size() > 8 * 1024 * 1024);
    for (const quint64 seq : store.seqs(Page::Ranking))
        store.remove(seq);
    store.checkpoint();
    const qint64 empty = QFileInfo(store.filePath()).size();
    QVERIFY2(empty < 256 * 1024, qPrintable(QString::number(empty)));
}

void TestDeliveryStore::commitsMadeDurableInGroups()
{
    // Documents appended within one delay share one sync; the next one
    // after it starts another group. Nobody calls checkpoint().
    const QString folder = m_dir.filePath(QStringLiteral("groups"));
    DeliveryStore store;
    store.setCheckpointDelay(200);
    QVERIFY(store.open(folder));
    const int before = store.checkpointCount();
    for (int i = 0; i < 50; ++i)
        store.remove(store.append(Page(i % 3), document(i)));
    QTRY_COMPARE(store.checkpointCount(), before + 1);
    store.append(Page::Ranking, document(50));
    QTRY_COMPARE(store.checkpointCount(), before + 2);
    store.close();
    QVERIFY(store.open(folder));
    QCOMPARE(payloads(store, Page::Ranking), QVector<QByteArray> {document(50)});
}

void TestDeliveryStore::checkpointWaitsForAQuietMoment_data()
{
    QTest::addColumn<int>("megabytes"); // documents of 1 MB, each taken after its append
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<int>("checkpoints");

    QTest::newRow("a short WAL, quiet") << 8 << true << 0;
    QTest::newRow("past 16 MB, posts in flight") << 24 << false << 0;
    QTest::newRow("past 16 MB, quiet") << 24 << true << 1;
    QTest::newRow("past 256 MB, never quiet") << 260 << false << 1;
}

void TestDeliveryStore::checkpointWaitsForAQuietMoment()
{
    // A checkpoint makes the commit that starts it wait for syncs: it waits
    // for a moment without posts in flight, unless the WAL grows too long.
    QFETCH(int, megabytes);
    QFETCH(bool, quiet);
    QFETCH(int, checkpoints);

    const QString folder = m_dir.filePath(QStringLiteral("quiet-") + QString::fromLatin1(QTest::currentDataTag()));
    DeliveryStore store;
    // The timer's syncs count too: kept out of the way.
    store.setCheckpointDelay(3600 * 1000);
    QVERIFY(store.open(folder));
    const int before = store.checkpointCount();
    for (int i = 0; i < megabytes; ++i)
        QVERIFY(store.remove(store.append(Page(i % 3), document(i, 1 << 20))));
    if (quiet)
        store.quiet();
    QCOMPARE(store.checkpointCount() - before, checkpoints);
    // The commit after a checkpoint starts the WAL over, and cuts it back to
    // 16 MB; without one, the WAL keeps every commit.
    const quint64 last = store.append(Page::Ranking, document(megabytes));
    const qint64 wal = QFileInfo(store.filePath() + QStringLiteral("-wal")).size();
    QVERIFY2((wal < qint64(megabytes) << 20) == (checkpoints > 0), qPrintable(QString::number(wal)));
    store.close();
    QVERIFY(store.open(folder));
    QCOMPARE(store.seqs(Page::Ranking), QVector<quint64> {last});
}

void TestDeliveryStore::refusedDocumentsKept()
{
    const QString folder = m_dir.filePath(QStringLiteral("refused"));
    {
        DeliveryStore store;
        QVERIFY(store.open(folder));
        for (int i = 0; i < DeliveryStore::KeptRefusals + 20; ++i) {
            const quint64 seq = store.append(Page::Position, document(i, 500));
            QVERIFY(store.setAside(seq, 413, QStringLiteral("Too large %1").arg(i)));
        }
        store.append(Page::Position, document(999, 500));
        QCOMPARE(int(store.totalCount()), 1);
    }
    DeliveryStore store;
    QVERIFY(store.open(folder));
    QCOMPARE(int(store.totalCount()), 1);
    QCOMPARE(payloads(store, Page::Position), QVector<QByteArray> {document(999, 500)});
    const QVector<DeliveryStore::Refusal> refusals = store.refusals();
    QCOMPARE(refusals.size(), DeliveryStore::KeptRefusals);
    QCOMPARE(refusals.first().answer, QStringLiteral("Too large 20"));
    QCOMPARE(refusals.last().answer, QStringLiteral("Too large %1").arg(DeliveryStore::KeptRefusals + 19));
    QCOMPARE(refusals.last().status, 413);
    QCOMPARE(refusals.last().page, Page::Position);
    QCOMPARE(refusals.last().payload, document(DeliveryStore::KeptRefusals + 19, 500));
}

void TestDeliveryStore::damagedFile_data()
{
    QTest::addColumn<qint64>("at");
    QTest::addColumn<int>("length");
    // Of 200 documents of 5 KB: only those whose pages were overwritten
    // may be missing.
    QTest::addColumn<int>("atLeastKept");
    // Negative: from the middle of the file.
    QTest::newRow("header overwritten") << qint64(0) << 100 << 0;
    QTest::newRow("64 KB in the middle") << qint64(-1) << 64 * 1024 << 180;
    QTest::newRow("a few bytes in the middle") << qint64(-1) << 8 << 195;
}

void TestDeliveryStore::damagedFile()
{
    QFETCH(qint64, at);
    QFETCH(int, length);
    QFETCH(int, atLeastKept);
    const QString folder = m_dir.filePath(QStringLiteral("damaged-") + QString::fromLatin1(QTest::currentDataTag()));
    const int count = 200;
    {
        DeliveryStore store;
        QVERIFY(store.open(folder));
        for (int i = 0; i < count; ++i)
            store.append(Page(i % 3), document(i, 5000));
    }
    QFile file(folder + QLatin1Char('/') + DeliveryStore::fileName());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(at < 0 ? file.size() / 2 : at));
    file.write(QByteArray(length, '\x5a'));
    file.close();

    DeliveryStore store;
    QSignalSpy damaged(&store, &DeliveryStore::damaged);
    QSignalSpy failed(&store, &DeliveryStore::storageFailed);
    store.open(folder);
    QVERIFY(store.isOnDisk());
    QCOMPARE(failed.size(), 0);
    QVERIFY(damaged.size() <= 1);
    if (damaged.size() == 1) {
        QVERIFY(QFileInfo::exists(damaged.first().at(0).toString()));
        QCOMPARE(damaged.first().at(1).toInt(), int(store.totalCount()));
    }
    // What is given back is intact and in order; what cannot be read is
    // left out.
    QVERIFY(store.totalCount() <= count);
    QVERIFY2(store.totalCount() >= atLeastKept, QByteArray::number(qint64(store.totalCount())).constData());
    for (int page = 0; page < DeliveryStore::PageCount; ++page) {
        int last = -1;
        for (const quint64 seq : store.seqs(Page(page))) {
            const std::optional<DeliveryStore::Entry> e = store.entry(seq);
            if (!e)
                continue;
            const int i = int(seq) - 1;
            QVERIFY(i > last);
            QCOMPARE(e->payload, document(i, 5000));
            last = i;
        }
    }
    // And the store goes on.
    const quint64 next = store.append(Page::Ranking, document(count, 5000));
    QCOMPARE(store.entry(next)->payload, document(count, 5000));
    store.close();
    QVERIFY(store.open(folder));
    QVERIFY(store.seqs(Page::Ranking).contains(next));
}

void TestDeliveryStore::damageFoundWhileRunning()
{
    // Overwritten while the store has it open, as a failing disk would: the
    // damage shows when the documents are read back for delivery.
    const QString folder = m_dir.filePath(QStringLiteral("damaged-while-running"));
    const int count = 300;
    const int size = 30000;
    DeliveryStore store;
    QSignalSpy damaged(&store, &DeliveryStore::damaged);
    QSignalSpy failed(&store, &DeliveryStore::storageFailed);
    // Every payload read back from the file.
    store.setRecentBound(0);
    QVERIFY(store.open(folder));
    for (int i = 0; i < count; ++i)
        store.append(Page(i % 3), document(i, size));
    store.checkpoint();
    // The next commit starts the log again, so the documents above are read
    // from the database file itself.
    store.remove(store.append(Page::Ranking, document(count, size)));
    {
        QFile file(store.filePath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(file.size() / 2));
        file.write(QByteArray(64 * 1024, '\x5a'));
    }
    // Delivered as the publisher does: the head of each page, then taken.
    int delivered = 0;
    for (int page = 0; page < DeliveryStore::PageCount; ++page) {
        int last = -1;
        while (const std::optional<DeliveryStore::Entry> e = store.head(Page(page))) {
            const int i = int(e->seq) - 1;
            QVERIFY(i > last);
            QCOMPARE(e->payload, document(i, size));
            last = i;
            store.remove(e->seq);
            ++delivered;
        }
    }
    QCOMPARE(damaged.size(), 1);
    QVERIFY(QFileInfo::exists(damaged.first().at(0).toString()));
    QCOMPARE(failed.size(), 0);
    QVERIFY(store.isOnDisk());
    // Only what lay in the damaged bytes is missing.
    QVERIFY2(delivered >= count - 10, QByteArray::number(delivered).constData());
    // The new file takes the next documents, and they outlive the run.
    const quint64 next = store.append(Page::Matches, document(count + 1, size));
    store.close();
    QVERIFY(store.open(folder));
    QCOMPARE(store.seqs(Page::Matches), QVector<quint64> {next});
    QCOMPARE(store.entry(next)->payload, document(count + 1, size));
    QCOMPARE(int(store.totalCount()), 1);
}

void TestDeliveryStore::heldInMemoryWrittenOutWhenTheDiskWorksAgain()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no limit on a process's file size to make the disk full with");
#else
    const QString folder = m_dir.filePath(QStringLiteral("disk-back"));
    DeliveryStore store;
    store.setRetryInterval(0);
    QSignalSpy failed(&store, &DeliveryStore::storageFailed);
    QSignalSpy restored(&store, &DeliveryStore::storageRestored);
    QVERIFY(store.open(folder));
    const quint64 taken = store.append(Page::Ranking, document(1));
    {
        FilesCannotGrow full;
        const quint64 refused = store.append(Page::Position, document(2));
        QVERIFY(!store.isOnDisk());
        QCOMPARE(failed.size(), 1);
        QVERIFY(store.setAside(refused, 413, QStringLiteral("Too large")));
        QVERIFY(store.remove(taken));
        store.append(Page::Matches, document(3));
        QVERIFY(!store.isOnDisk());
    }
    store.append(Page::Matches, document(4));
    QVERIFY(store.isOnDisk());
    QCOMPARE(restored.size(), 1);
    QCOMPARE(failed.size(), 1);
    store.close();

    // What memory held while the disk failed is in the file: the waiting
    // documents, the refusal with its answer, and the removal.
    QVERIFY(store.open(folder));
    QVERIFY(store.isEmpty(Page::Ranking));
    QVERIFY(store.isEmpty(Page::Position));
    QCOMPARE(payloads(store, Page::Matches), (QVector<QByteArray> {document(3), document(4)}));
    const QVector<DeliveryStore::Refusal> refusals = store.refusals();
    QCOMPARE(refusals.size(), 1);
    QCOMPARE(refusals.first().status, 413);
    QCOMPARE(refusals.first().answer, QStringLiteral("Too large"));
    QCOMPARE(refusals.first().page, Page::Position);
    QCOMPARE(refusals.first().payload, document(2));
#endif
}

void TestDeliveryStore::folderUnusable()
{
    // A file where the folder should be: memory only, said once, and the
    // documents are still given back while the program runs.
    const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    DeliveryStore store;
    QSignalSpy failed(&store, &DeliveryStore::storageFailed);
    QVERIFY(!store.open(blocker + QStringLiteral("/queue")));
    QCOMPARE(failed.size(), 1);
    QVERIFY(!store.isOnDisk());
    // In the same words on every platform.
    QVERIFY2(store.errorString().endsWith(QLatin1String(": Not a directory")), qPrintable(store.errorString()));
    const quint64 seq = store.append(Page::Matches, document(1));
    store.append(Page::Matches, document(2));
    QCOMPARE(payloads(store, Page::Matches), (QVector<QByteArray> {document(1), document(2)}));
    QVERIFY(store.remove(seq));
    QCOMPARE(int(store.totalCount()), 1);
    QCOMPARE(failed.size(), 1);
}

void TestDeliveryStore::secondCopyRefused()
{
    const QString folder = m_dir.filePath(QStringLiteral("shared"));
    DeliveryStore first;
    QVERIFY(first.open(folder));
    first.append(Page::Ranking, document(1));
    DeliveryStore second;
    QSignalSpy failed(&second, &DeliveryStore::storageFailed);
    QVERIFY(!second.open(folder));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(0).toString(), folder + QStringLiteral(": in use by another running copy"));
    // The first one's documents are not the second's.
    QCOMPARE(int(second.totalCount()), 0);
    QCOMPARE(payloads(first, Page::Ranking), QVector<QByteArray> {document(1)});
}

void TestDeliveryStore::killedWriterLosesNothingItWasToldStored()
{
    const QString folder = m_dir.filePath(QStringLiteral("killed"));
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QVector<QList<QByteArray>> told;
    QObject::connect(&writer, &QProcess::readyReadStandardOutput, [&] {
        while (writer.canReadLine()) {
            const QList<QByteArray> fields = writer.readLine().trimmed().split(' ');
            if (fields.size() == 4 && fields.first() == "stored")
                told << fields;
            if (told.size() == 500)
                writer.kill(); // SIGKILL, or TerminateProcess on Windows
        }
    });
    writer.start(QStringLiteral(STORE_WRITER), {folder, QStringLiteral("100000")});
    QVERIFY(writer.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(writer.state() == QProcess::NotRunning, 60000);
    QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
    QVERIFY(told.size() >= 500);

    DeliveryStore store;
    QVERIFY(store.open(folder));
    // Every append that returned is there; at most what was under way
    // besides.
    QVERIFY(store.totalCount() >= told.size());
    for (const QList<QByteArray> &fields : qAsConst(told)) {
        const std::optional<DeliveryStore::Entry> e = store.entry(fields.at(1).toULongLong());
        QVERIFY2(e, fields.at(1).constData());
        QCOMPARE(int(e->page), fields.at(2).toInt());
        QCOMPARE(e->payload.size(), fields.at(3).toInt());
    }
}

QTEST_GUILESS_MAIN(TestDeliveryStore)
#include "tst_deliverystore.moc"
