#include "delivery/deliverystore.h"
#include "delivery/documentdelivery.h"
#include "faultydisk.h"
#include "httptestserver.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using Page = DeliveryStore::Page;

// Documents of 20 KB, so that each one's payload has pages of its own that
// reading the index does not touch; named by their number.
QByteArray document(int n)
{
    return QByteArray("doc-") + QByteArray::number(n).rightJustified(4, '0') + '-' + QByteArray(20000, 'x');
}

QString nameOf(const QByteArray &payload)
{
    return QString::fromLatin1(payload.left(8));
}

QStringList names(int from, int to)
{
    QStringList out;
    for (int n = from; n <= to; ++n)
        out << nameOf(document(n));
    return out;
}

// What the operator read of the store, in order.
QStringList storeLines(const QSignalSpy &lines)
{
    QStringList told;
    for (const QList<QVariant> &line : lines) {
        const QString text = line.at(0).toString();
        if (text.startsWith(QStringLiteral("La file d'attente des documents ne peut pas être écrite")))
            told << QStringLiteral("failed");
        else if (text.startsWith(QStringLiteral("La file d'attente des documents est de nouveau écrite")))
            told << QStringLiteral("restored");
        else if (text.startsWith(QStringLiteral("File d'attente pleine")))
            told << QStringLiteral("dropped");
        else if (text.startsWith(QStringLiteral("La file d'attente des documents était endommagée")))
            told << QStringLiteral("damaged");
    }
    return told;
}

// What waits in the folder's store, by page and in order, read on a
// healthy disk.
QStringList waitingIn(const QString &folder)
{
    DeliveryStore store;
    if (!store.open(folder))
        return {QStringLiteral("<not opened>")};
    QStringList out;
    for (int page = 0; page < DeliveryStore::PageCount; ++page)
        for (const quint64 seq : store.seqs(Page(page))) {
            const std::optional<DeliveryStore::Entry> e = store.entry(seq);
            out << (e ? nameOf(e->payload) : QStringLiteral("<unreadable>"));
        }
    return out;
}

// An earlier run that left documents 1 to `count` waiting on the ranking
// page.
void earlierRun(const QString &folder, int count)
{
    DeliveryStore store;
    QVERIFY(store.open(folder));
    for (int n = 1; n <= count; ++n)
        store.append(Page::Ranking, document(n));
}

} // namespace

// The delivery with its store on a real SQLite file, while the disk under
// it fails reads, writes or syncs, or another copy holds the file: no
// document the site has not taken or refused is lost, none it took comes
// back, and a failure is told once.
class TestStorageFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void storageErrorDuringDelivery_data();
    void storageErrorDuringDelivery();
};

void TestStorageFaults::initTestCase()
{
    // A hundredth of the program's waits between tries.
    qputenv("MERLOX_RETRY_SCALE", "0.01");
    // The delivery writes every answer to the console.
    static const QtMessageHandler testOutput = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (type != QtDebugMsg || text.startsWith(QLatin1String("Delivery store")))
            testOutput(type, context, text);
    });
}

void TestStorageFaults::storageErrorDuringDelivery_data()
{
    QTest::addColumn<int>("earlier"); // documents an earlier run left
    QTest::addColumn<QStringList>("taken"); // by the site, in order
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<QStringList>("waiting"); // after a reopen on a healthy disk

    const int many = 200;
    QTest::newRow("one read error at the head")
        << many << names(1, many) << QStringList {"failed", "restored"} << QStringList {};
    QTest::newRow("reads failing throughout") << many << QStringList {} << QStringList {"failed"} << names(1, many);
    // Those of this run go out from memory, not read back; the removals
    // that the disk fails are told, and written at the close.
    QTest::newRow("documents of this run, while reads fail")
        << 0 << names(1, 2) << QStringList {"failed"} << QStringList {};
    QTest::newRow("the disk back before close")
        << 0 << names(1, 1) << QStringList {"failed", "restored"} << names(2, 2);
    QTest::newRow("a commit just before a failure") << 0 << QStringList {} << QStringList {"failed"} << names(1, 2);
    QTest::newRow("a failed WAL sync") << 0 << QStringList {} << QStringList {"failed"} << names(1, 3);
    QTest::newRow("a file busy for a moment at open") << 3 << names(1, 3) << QStringList {} << QStringList {};
    QTest::newRow("a file busy past the wait at open")
        << 3 << (names(4, 4) + names(1, 3)) << QStringList {"failed", "restored"} << QStringList {};
    QTest::newRow("an I/O error during the start-up check")
        << many << QStringList {} << QStringList {} << names(1, many);
    QTest::newRow("the recovery's commit at open")
        << many << QStringList {} << QStringList {"damaged"} << names(1, many);
}

void TestStorageFaults::storageErrorDuringDelivery()
{
    QFETCH(int, earlier);
    QFETCH(QStringList, taken);
    QFETCH(QStringList, told);
    QFETCH(QStringList, waiting);
    const QByteArray row = QTest::currentDataTag();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("queue"));
    earlierRun(folder, earlier);

    // The site takes rankings while `accepting`; it never takes positions.
    bool accepting = true;
    QStringList siteTook;
    HttpTestServer site([&](const ReceivedRequest &request) {
        if (!accepting || !request.requestLine.contains("updateranking"))
            return HttpTestServer::answer("503 Service Unavailable", "");
        siteTook << nameOf(request.body.mid(request.body.indexOf("&data=") + 6));
        return HttpTestServer::answer("200 OK", "");
    });
    const QString url = site.url(QStringLiteral("/merlox")).toString();

    FaultyDisk disk;
    sqlite3 *holder = nullptr;
    if (row.startsWith("a file busy")) {
        // Another copy of the program, still closing its store.
        QCOMPARE(
            sqlite3_open(QFile::encodeName(folder + QLatin1Char('/') + DeliveryStore::fileName()).constData(), &holder),
            SQLITE_OK);
        QCOMPARE(
            sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; COMMIT;", nullptr, nullptr, nullptr),
            SQLITE_OK);
        if (row == "a file busy for a moment at open")
            disk.onBusyWait = [&holder] { sqlite3_close(std::exchange(holder, nullptr)); };
    }
    if (row == "the recovery's commit at open") {
        // The header counts a free page the file does not have: the check
        // fails, every document still reads whole.
        QFile file(folder + QLatin1Char('/') + DeliveryStore::fileName());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(36));
        file.write(QByteArray("\0\0\0\1", 4));
    }
    if (row == "an I/O error during the start-up check") {
        // One page past the first two, read by the check.
        disk.readsFrom = 2 * 4096;
        disk.readFailures = 1;
    }

    // SQLite keeps next to nothing in its page cache: each payload is read
    // from the disk when it is posted, as after a long run.
    const sqlite3_int64 heapLimit = sqlite3_soft_heap_limit64(
        row.startsWith("one read") || row.startsWith("reads") || row.startsWith("documents of this run") ? 1 : -1);

    HttpClient http;
    auto delivery = std::make_unique<DocumentDelivery>(&http);
    DeliveryStore *store = delivery->store();
    store->setRetryInterval(0);
    store->setCheckpointDelay(20);
    QSignalSpy lines(delivery.get(), &DocumentDelivery::log);
    QSignalSpy failed(store, &DeliveryStore::storageFailed);
    delivery->open(folder);
    // The store opens at the delivery's first turn in the event loop.
    QTRY_VERIFY(!store->folder().isEmpty());
    QCOMPARE(delivery->waitingCount(), row == "a file busy past the wait at open" ? 0 : earlier);

    if (row == "one read error at the head") {
        // The first read of the disk is the head's payload.
        disk.readFailures = 1;
        delivery->setAccount(url, "username=u&password=p", true);
        QTRY_COMPARE(siteTook, taken);
        QCOMPARE(disk.readsFailed.load(), 1);
    } else if (row == "reads failing throughout") {
        disk.readFailures = -1;
        delivery->setAccount(url, "username=u&password=p", true);
        // The page is tried again and again, and given up never.
        QTRY_VERIFY(disk.readsFailed >= 5);
        QCOMPARE(delivery->waitingCount(), earlier);
    } else if (row == "documents of this run, while reads fail") {
        // Posted once and not taken; when the site takes them, the disk
        // no longer gives anything back.
        accepting = false;
        delivery->setAccount(url, "username=u&password=p", true);
        delivery->deliver(Page::Ranking, document(1));
        delivery->deliver(Page::Ranking, document(2));
        QTRY_VERIFY(lines.size() > 0);
        disk.readFailures = -1;
        accepting = true;
        QTRY_COMPARE(siteTook, taken);
        disk.heal();
    } else if (row == "the disk back before close") {
        accepting = false;
        delivery->setAccount(url, "username=u&password=p", true);
        delivery->deliver(Page::Ranking, document(1));
        disk.writeFailures = -1;
        delivery->deliver(Page::Position, document(2));
        QCOMPARE(failed.size(), 1);
        // The disk works again, the site takes the first; the operator
        // closes long before the disk would be tried for the second.
        store->setRetryInterval(DeliveryStore::DefaultRetryInterval);
        disk.heal();
        accepting = true;
        QTRY_COMPARE(siteTook, taken);
    } else if (row == "a commit just before a failure") {
        accepting = false;
        delivery->setAccount(url, "username=u&password=p", true);
        delivery->deliver(Page::Ranking, document(1));
        // SQLite syncs the header of a new WAL itself: counted from here.
        const int syncs = disk.walSyncs;
        disk.writeFailures = -1;
        delivery->deliver(Page::Ranking, document(2));
        QCOMPARE(failed.size(), 1);
        // The first document's commit is made durable all the same.
        QTRY_VERIFY(disk.walSyncs > syncs);
        disk.heal();
    } else if (row == "a failed WAL sync") {
        accepting = false;
        delivery->setAccount(url, "username=u&password=p", true);
        for (int n = 1; n <= 3; ++n)
            delivery->deliver(Page::Ranking, document(n));
        // The disk fails as the three are synced in the background, and
        // at the checkpoint after it.
        QCOMPARE(failed.size(), 0);
        disk.walSyncFailures = 1;
        disk.syncFailures = -1;
        QTRY_COMPARE(failed.size(), 1);
        QVERIFY(!store->isOnDisk());
        disk.heal();
    } else if (row == "a file busy for a moment at open") {
        QVERIFY(store->isOnDisk());
        delivery->setAccount(url, "username=u&password=p", true);
        QTRY_COMPARE(siteTook, taken);
    } else if (row == "a file busy past the wait at open") {
        QCOMPARE(failed.size(), 1);
        delivery->setAccount(url, "username=u&password=p", true);
        delivery->deliver(Page::Ranking, document(4));
        QTRY_COMPARE(siteTook, names(4, 4));
        // The other copy has closed at last.
        sqlite3_close(std::exchange(holder, nullptr));
        QTRY_COMPARE(siteTook, taken);
        QVERIFY(store->isOnDisk());
    } else if (row == "an I/O error during the start-up check") {
        QCOMPARE(disk.readsFailed.load(), 1);
        QVERIFY(store->isOnDisk());
    } else if (row == "the recovery's commit at open") {
        // The documents were carried into a file of its own, synced before
        // it took the store's name (the power-cut table shows why).
        QVERIFY(disk.walSyncs > 0);
        QVERIFY(!QFileInfo::exists(store->filePath() + QStringLiteral(".carried")));
    }
    QTRY_COMPARE(delivery->waitingCount(), waiting.size());
    QCoreApplication::processEvents();
    QCOMPARE(storeLines(lines), told);
    delivery.reset();
    sqlite3_soft_heap_limit64(heapLimit);
    disk.heal();
    sqlite3_close(holder);

    QCOMPARE(siteTook, taken);
    QCOMPARE(waitingIn(folder), waiting);
    // Nothing of the file was taken for damage that was not.
    QCOMPARE(QDir(folder).entryList({QStringLiteral("*.damaged-*")}, QDir::Files).size(),
             int(told.contains("damaged")));
}

QTEST_GUILESS_MAIN(TestStorageFaults)
#include "tst_storagefaults.moc"
