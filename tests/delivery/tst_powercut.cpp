#include "delivery/deliverystore.h"
#include "faultydisk.h"
#include "powercut.h"

#include <QFile>
#include <QHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <climits>
#include <functional>
#include <random>

namespace {

using Page = DeliveryStore::Page;

// The files whose syncs make the store's commits durable.
const QStringList StoreFiles {DeliveryStore::fileName(), DeliveryStore::fileName() + QStringLiteral("-wal")};

// A document of its own size, named by where it comes from and its number:
// from 100 bytes to 9 KB, so that some fill pages of their own.
QByteArray payloadOf(const QByteArray &origin, int id, int size = 0)
{
    if (size == 0)
        size = 100 + int((quint32(id) * 2654435761u) >> 8) % 9000;
    QByteArray p = origin + '-' + QByteArray::number(id) + '-';
    quint32 x = 2654435761u * quint32(id + 1) + quint32(origin.size());
    while (p.size() < size) {
        x = x * 1103515245u + 12345u;
        p += char('a' + (x >> 16) % 26);
    }
    return p;
}

QByteArray nameOf(const QByteArray &payload)
{
    return payload.left(payload.indexOf('-', payload.indexOf('-') + 1));
}

// What the workload did with each document, as steps of the disk's record
// (FaultyDisk::mark()): what happened before a step has a smaller number.
struct Document
{
    QByteArray origin;
    int id = 0;
    Page page = Page::Ranking;
    QByteArray payload;
    quint64 seq = 0;
    // -1: stored before the recording, on the disk from the start.
    int started = -1;
    int stored = -1;
    int removeStarted = INT_MAX;
    int removed = INT_MAX;
};

struct Run
{
    DiskRecord record;
    QVector<Document> documents;
    // The damaged file the run began with: a survivor that still has it
    // under the store's name finds it damaged again.
    int damagedFile = -1;
};

// Drives the store and notes what it did, and when.
class Workload
{
public:
    Workload(FaultyDisk &disk, DeliveryStore &store, Run &run)
        : m_disk(disk)
        , m_store(store)
        , m_run(run)
    {
    }

    void append(int id, int size = 0)
    {
        Document d;
        d.origin = "run";
        d.id = id;
        d.page = Page(id % DeliveryStore::PageCount);
        d.payload = payloadOf(d.origin, id, size);
        d.started = m_disk.mark();
        d.seq = m_store.append(d.page, d.payload);
        // Kept in memory while the file could not be used: stored once the
        // file takes it (heldWrittenOut()).
        d.stored = m_store.isOnDisk() ? m_disk.mark() : INT_MAX;
        m_run.documents << d;
    }
    // The oldest waiting, taken by the site or set aside.
    bool takeOldest(bool setAside = false)
    {
        for (Document &d : m_run.documents) {
            if (d.removeStarted != INT_MAX)
                continue;
            d.removeStarted = m_disk.mark();
            if (setAside)
                m_store.setAside(d.seq, 422, QStringLiteral("{\"error\":\"refused\"}"));
            else
                m_store.remove(d.seq);
            d.removed = m_disk.mark();
            return true;
        }
        return false;
    }
    void heldWrittenOut()
    {
        const int now = m_disk.mark();
        for (Document &d : m_run.documents)
            if (d.stored == INT_MAX)
                d.stored = now;
    }
    // One step every `ms`, `count` times.
    bool paced(int count, int ms, const std::function<void(int)> &step)
    {
        int done = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (done < count)
                step(done++);
        });
        tick.start(ms);
        return QTest::qWaitFor([&] { return done == count; }, 10000);
    }
    // Until a sync of the store's files that began after the last change
    // has ended.
    bool synced()
    {
        int last = 0;
        for (const Document &d : qAsConst(m_run.documents))
            last = qMax(last, qMax(d.stored, d.removed == INT_MAX ? 0 : d.removed));
        return QTest::qWaitFor([&] { return m_disk.lastSyncBegun(StoreFiles) >= last; }, 10000);
    }

private:
    FaultyDisk &m_disk;
    DeliveryStore &m_store;
    Run &m_run;
};

// An earlier run that left `count` documents on the disk, closed.
QVector<Document> earlierRun(const QString &folder, int count, int size = 0)
{
    QVector<Document> out;
    DeliveryStore store;
    if (!store.open(folder))
        return out;
    for (int id = 0; id < count; ++id) {
        Document d;
        d.origin = "earlier";
        d.id = id;
        d.page = Page(id % DeliveryStore::PageCount);
        d.payload = payloadOf(d.origin, id, size);
        d.seq = store.append(d.page, d.payload);
        out << d;
    }
    return out;
}

const QStringList Workloads {
    QStringLiteral("steady appends"), QStringLiteral("a burst"),         QStringLiteral("removals"),
    QStringLiteral("set-asides"),     QStringLiteral("checkpoints"),     QStringLiteral("a vacuum"),
    QStringLiteral("a salvage"),      QStringLiteral("the late reopen"),
};

const char *const Survivors[] = {"no unsynced write", "every unsynced write", "random subset 1",
                                 "random subset 2",   "random subset 3",      "random subset 4"};

} // namespace

// The store after a power cut or a system crash at any moment: each
// workload is recorded as the disk saw it (faultydisk.h), and the folder
// that a cut at each of many moments may leave (powercut.h) is opened with
// the real store. It must open without damage and hold every document
// whose append returned before the last sync of its file that ended, in
// order on each page; none whose removal was synced comes back, and none
// that was never appended appears.
class TestPowerCut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void survivorOpens_data();
    void survivorOpens();

private:
    void record(const QString &workload, Run *run);

    QTemporaryDir m_dir;
    QHash<QString, Run> m_runs;
};

void TestPowerCut::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (const QString &workload : Workloads) {
        record(workload, &m_runs[workload]);
        if (QTest::currentTestFailed())
            return;
    }
}

void TestPowerCut::record(const QString &workload, Run *run)
{
    const QString folder = m_dir.filePath(QString(workload).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QLatin1Char('/') + DeliveryStore::fileName();
    if (workload != QLatin1String("steady appends") && workload != QLatin1String("checkpoints"))
        run->documents = earlierRun(folder, workload == QLatin1String("a vacuum") ? 70 : 40,
                                    workload == QLatin1String("a vacuum") ? 20000 : 0);
    if (workload == QLatin1String("a salvage")) {
        // The header counts a free page the file does not have: the check
        // fails, every document still reads whole.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(36));
        file.write(QByteArray("\0\0\0\1", 4));
    }

    FaultyDisk disk;
    disk.record(folder);
    DeliveryStore store;
    Workload w(disk, store, *run);
    QSignalSpy damaged(&store, &DeliveryStore::damaged);
    int id = 0;

    if (workload == QLatin1String("steady appends")) {
        // A new folder, and a sync every 30 ms.
        store.setCheckpointDelay(30);
        QVERIFY(store.open(folder));
        QVERIFY(w.paced(100, 3, [&](int) { w.append(id++); }));
    } else if (workload == QLatin1String("a burst")) {
        store.setCheckpointDelay(20);
        QVERIFY(store.open(folder));
        for (int i = 0; i < 250; ++i) {
            w.append(id++);
            QCoreApplication::processEvents();
        }
    } else if (workload == QLatin1String("removals")) {
        // The site takes the oldest as new ones come.
        store.setCheckpointDelay(20);
        QVERIFY(store.open(folder));
        QVERIFY(w.paced(80, 3, [&](int) {
            w.append(id++);
            w.takeOldest();
            w.takeOldest();
        }));
    } else if (workload == QLatin1String("set-asides")) {
        store.setCheckpointDelay(20);
        QVERIFY(store.open(folder));
        QVERIFY(w.paced(60, 3, [&](int i) {
            w.append(id++);
            w.takeOldest(i % 3 == 0);
        }));
    } else if (workload == QLatin1String("checkpoints")) {
        // Durable by the checkpoints, before the timer.
        QVERIFY(store.open(folder));
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 25; ++i)
                w.append(id++);
            w.takeOldest();
            store.checkpoint();
        }
    } else if (workload == QLatin1String("a vacuum")) {
        // Most of 1.4 MB taken: the checkpoint gives the space back first.
        store.setCheckpointDelay(20);
        QVERIFY(store.open(folder));
        for (int i = 0; i < 66; ++i) {
            w.takeOldest();
            QCoreApplication::processEvents();
        }
        const qint64 before = QFileInfo(path).size();
        store.checkpoint();
        QVERIFY2(QFileInfo(path).size() < before / 2, "no space given back");
        for (int i = 0; i < 10; ++i)
            w.append(id++);
    } else if (workload == QLatin1String("a salvage")) {
        // The one-second timer of the program.
        QVERIFY(store.open(folder));
        QCOMPARE(damaged.size(), 1);
        QCOMPARE(damaged.first().at(1).toInt(), 40);
        QVERIFY(w.paced(20, 3, [&](int) { w.append(id++); }));
    } else if (workload == QLatin1String("the late reopen")) {
        // Another copy holds the file past the wait at open: the documents
        // are kept in memory until it lets go.
        sqlite3 *holder = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &holder), SQLITE_OK);
        QCOMPARE(
            sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; COMMIT;", nullptr, nullptr, nullptr),
            SQLITE_OK);
        store.setCheckpointDelay(20);
        store.setRetryInterval(0);
        QObject::connect(&store, &DeliveryStore::storageRestored, [&] { w.heldWrittenOut(); });
        QVERIFY(!store.open(folder));
        for (int i = 0; i < 10; ++i)
            w.append(id++);
        sqlite3_close(holder);
        QTRY_VERIFY(store.isOnDisk());
        for (const Document &d : qAsConst(run->documents))
            QVERIFY2(d.stored != INT_MAX, "a document held in memory not written out");
        QVERIFY(w.paced(10, 3, [&](int) { w.append(id++); }));
    }
    QVERIFY(w.synced());
    store.close();
    if (workload != QLatin1String("a salvage"))
        QCOMPARE(damaged.size(), 0);
    run->record = disk.stopRecording();
    if (workload == QLatin1String("a salvage"))
        run->damagedFile = run->record.entries.value(DeliveryStore::fileName(), -1);
    // The record holds all that reached the folder.
    const PowerCut end(run->record, int(run->record.events.size()) - 1);
    const QString missed = PowerCut::differences(end.survivor(PowerCut::Survivor::EveryUnsyncedWrite), folder);
    QVERIFY2(missed.isEmpty(), qPrintable(missed));
}

void TestPowerCut::survivorOpens_data()
{
    QTest::addColumn<QString>("workload");
    QTest::addColumn<int>("cut"); // after this step of the record
    QTest::addColumn<int>("survivor");

    for (const QString &workload : Workloads) {
        const DiskRecord &record = m_runs.value(workload).record;
        QVector<int> writes;
        for (int i = 0; i < record.events.size(); ++i)
            if (record.events.at(i).kind == DiskRecord::Event::Write)
                writes << i;
        QVector<QPair<QString, int>> cuts;
        // After each k-th write, a dozen in all.
        const int k = qMax(1, int(writes.size()) / 12);
        for (int n = k; n <= writes.size(); n += k)
            cuts << qMakePair(QStringLiteral("after write %1 of %2").arg(n).arg(writes.size()), writes.at(n - 1));
        // As each sync of the folder begins: what it would make durable is
        // not yet.
        for (int i = 0; i < record.events.size(); ++i)
            if (record.events.at(i).kind == DiskRecord::Event::FolderSyncBegin)
                cuts << qMakePair(QStringLiteral("as the folder is synced at step %1").arg(i), i);
        // At moments drawn from the workload's seed, any step.
        std::mt19937 random(qHash(workload));
        for (int n = 1; n <= 4; ++n) {
            const int step = std::uniform_int_distribution<int>(0, int(record.events.size()) - 1)(random);
            cuts << qMakePair(QStringLiteral("at step %1 of %2").arg(step).arg(record.events.size()), step);
        }
        cuts << qMakePair(QStringLiteral("after the close"), int(record.events.size()) - 1);
        for (const auto &cut : qAsConst(cuts))
            for (int survivor = 0; survivor < int(std::size(Survivors)); ++survivor)
                QTest::addRow("%s, %s, %s", qPrintable(workload), qPrintable(cut.first), Survivors[survivor])
                    << workload << cut.second << survivor;
    }
}

void TestPowerCut::survivorOpens()
{
    QFETCH(QString, workload);
    QFETCH(int, cut);
    QFETCH(int, survivor);
    const Run &run = m_runs.value(workload);

    const PowerCut powerCut(run.record, cut);
    const PowerCut::Survivor kind = survivor == 0 ? PowerCut::Survivor::NoUnsyncedWrite
        : survivor == 1                           ? PowerCut::Survivor::EveryUnsyncedWrite
                                                  : PowerCut::Survivor::RandomSubset;
    const PowerCut::Folder left = powerCut.survivor(kind, qHash(QString::fromLatin1(QTest::currentDataTag())));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(PowerCut::lay(left, dir.path()));
    // What happened before this step is durable.
    const int synced = powerCut.lastSyncBegun(StoreFiles);

    DeliveryStore store;
    QSignalSpy damaged(&store, &DeliveryStore::damaged);
    QSignalSpy failed(&store, &DeliveryStore::storageFailed);
    QSignalSpy dropped(&store, &DeliveryStore::dropped);
    QVERIFY(store.open(dir.path()));

    QStringList faults;
    QHash<QByteArray, int> byName;
    for (int i = 0; i < run.documents.size(); ++i)
        byName.insert(run.documents.at(i).origin + '-' + QByteArray::number(run.documents.at(i).id), i);
    QSet<int> found;
    for (int page = 0; page < DeliveryStore::PageCount; ++page) {
        QHash<QByteArray, int> lastId;
        for (const quint64 seq : store.seqs(Page(page))) {
            const std::optional<DeliveryStore::Entry> e = store.entry(seq);
            if (!e) {
                faults << QStringLiteral("document %1 of page %2 does not read").arg(seq).arg(page);
                continue;
            }
            const QByteArray name = nameOf(e->payload);
            const int i = byName.value(name, -1);
            if (i < 0 || run.documents.at(i).started > cut || run.documents.at(i).payload != e->payload
                || int(run.documents.at(i).page) != page) {
                faults << QStringLiteral("page %1 holds %2, never appended there").arg(page).arg(QLatin1String(name));
                continue;
            }
            const Document &d = run.documents.at(i);
            if (found.contains(i))
                faults << QStringLiteral("%1 is there twice").arg(QLatin1String(name));
            found.insert(i);
            if (lastId.value(d.origin, -1) > d.id)
                faults
                    << QStringLiteral("%1 comes after a later document of page %2").arg(QLatin1String(name)).arg(page);
            lastId[d.origin] = d.id;
            if (d.removed <= synced)
                faults << QStringLiteral("%1 is back, removed before step %2").arg(QLatin1String(name)).arg(synced);
        }
    }
    int lost = 0;
    QString firstLost;
    for (int i = 0; i < run.documents.size(); ++i) {
        const Document &d = run.documents.at(i);
        if (d.stored <= synced && d.removeStarted > cut && !found.contains(i) && lost++ == 0)
            firstLost = QString::fromLatin1(d.origin + '-' + QByteArray::number(d.id));
    }
    if (lost > 0)
        faults << QStringLiteral("%1 document(s) lost, stored before step %2 (%3 first)")
                      .arg(lost)
                      .arg(synced)
                      .arg(firstLost);
    // Damage only where the damaged file is still under the store's name.
    const bool stillDamaged = run.damagedFile >= 0 && left.value(DeliveryStore::fileName()).file == run.damagedFile;
    if (damaged.size() > (stillDamaged ? 1 : 0))
        faults << QStringLiteral("damage reported");
    if (!failed.isEmpty())
        faults << QStringLiteral("storage failed: ") + failed.first().at(0).toString();
    if (!dropped.isEmpty())
        faults << QStringLiteral("documents given up");
    store.close();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
}

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_powercut.moc"
