// What the delivery store costs a publisher on this disk: documents of
// 30 KB appended, read back and removed as posts would take them, with the
// grouped checkpoints running as in the program; and the same work through
// Qt's SQL module and its SQLite driver, the other way to the same
// database, for comparison. Then what one checkpoint costs, by the number of
// documents it makes durable.
//
//   bench_queue [--dir FOLDER] [--docs N]
//
// The folder is made under FOLDER (default: the temporary folder) and
// removed at the end. Figures only: no target is checked.

#include "benchwork.h"
#include "delivery/deliverystore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

#ifdef HAVE_QT_SQL
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

constexpr int Rounds = 3;

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Figure
{
    double seconds = 0;
    double cpu = 0;
    int checkpoints = 0;
    qint64 fileBytes = 0;
};

double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

// The three operations a publisher makes on a document: store it, read it
// back to post it, remove it once taken.
struct Backend
{
    std::function<quint64(int page, const QByteArray &)> append;
    std::function<QByteArray(quint64)> read;
    std::function<void(quint64)> remove;
};

// Appends each document and removes the oldest once `inFlight` are
// waiting, as a publisher with that many posts out would; the event loop
// runs between documents, so the checkpoint timer fires as it would. With
// a pace, one document per `paceMs`, as a scoring server sending steadily.
Figure drive(const Backend &backend, const QVector<QByteArray> &docs, int inFlight, int paceMs)
{
    QVector<quint64> waiting;
    QElapsedTimer t;
    t.start();
    const double cpu0 = threadCpuSeconds();
    const auto step = [&](int i) {
        waiting << backend.append(i % 3, docs.at(i));
        while (waiting.size() > inFlight) {
            const quint64 seq = waiting.takeFirst();
            if (backend.read(seq).size() != PayloadSize)
                std::fprintf(stderr, "document %llu not read back\n", static_cast<unsigned long long>(seq));
            backend.remove(seq);
        }
    };
    runPaced(int(docs.size()), paceMs, step);
    for (const quint64 seq : qAsConst(waiting))
        backend.remove(seq);
    Figure f;
    f.seconds = t.nsecsElapsed() / 1e9;
    f.cpu = threadCpuSeconds() - cpu0;
    return f;
}

Figure runStore(const QString &folder, const QVector<QByteArray> &docs, int inFlight, int paceMs)
{
    DeliveryStore store;
    store.open(folder);
    const int before = store.checkpointCount();
    Backend backend;
    backend.append = [&](int page, const QByteArray &p) { return store.append(DeliveryStore::Page(page), p); };
    backend.read = [&](quint64 seq) {
        const std::optional<DeliveryStore::Entry> e = store.entry(seq);
        return e ? e->payload : QByteArray();
    };
    backend.remove = [&](quint64 seq) { store.remove(seq); };
    Figure f = drive(backend, docs, inFlight, paceMs);
    store.checkpoint();
    f.checkpoints = store.checkpointCount() - before;
    f.fileBytes = QFileInfo(store.filePath()).size();
    store.close();
    return f;
}

#ifdef HAVE_QT_SQL
// The same schema, pragmas and statements through QSqlQuery, with the
// checkpoints left to SQLite's own (every 4096 pages of WAL).
Figure runQtSql(const QString &folder, const QVector<QByteArray> &docs, int inFlight, int paceMs)
{
    Figure f;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(folder + QStringLiteral("/qtsql.sqlite"));
        if (!db.open()) {
            std::fprintf(stderr, "QSQLITE does not open\n");
            return f;
        }
        QSqlQuery q(db);
        for (const char *sql :
             {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA auto_vacuum=NONE", "PRAGMA journal_mode=WAL",
              "PRAGMA synchronous=NORMAL", "PRAGMA secure_delete=OFF", "PRAGMA wal_autocheckpoint=4096",
              "CREATE TABLE IF NOT EXISTS waiting (seq INTEGER PRIMARY KEY, page INTEGER NOT NULL,"
              " crc INTEGER NOT NULL, data BLOB NOT NULL)"})
            q.exec(QString::fromLatin1(sql));
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO waiting (seq, page, crc, data) VALUES (?, ?, ?, ?)"));
        QSqlQuery select(db);
        select.prepare(QStringLiteral("SELECT data FROM waiting WHERE seq = ?"));
        QSqlQuery remove(db);
        remove.prepare(QStringLiteral("DELETE FROM waiting WHERE seq = ?"));
        quint64 next = 1;
        Backend backend;
        backend.append = [&](int page, const QByteArray &p) {
            const quint64 seq = next++;
            insert.bindValue(0, seq);
            insert.bindValue(1, page);
            insert.bindValue(2, 0);
            insert.bindValue(3, p);
            insert.exec();
            return seq;
        };
        backend.read = [&](quint64 seq) {
            select.bindValue(0, seq);
            select.exec();
            QByteArray data = select.next() ? select.value(0).toByteArray() : QByteArray();
            select.finish();
            return data;
        };
        backend.remove = [&](quint64 seq) {
            remove.bindValue(0, seq);
            remove.exec();
        };
        f = drive(backend, docs, inFlight, paceMs);
        q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
        f.fileBytes = QFileInfo(folder + QStringLiteral("/qtsql.sqlite")).size();
        insert.clear();
        select.clear();
        remove.clear();
        q.clear();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    QFile::remove(folder + QStringLiteral("/qtsql.sqlite"));
    return f;
}
#endif

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("dir"), QStringLiteral("Where to make the store's folder."), QStringLiteral("folder")});
    parser.addOption(
        {QStringLiteral("docs"), QStringLiteral("Documents per run."), QStringLiteral("n"), QStringLiteral("2000")});
    parser.process(app);
    const QString base = parser.isSet(QStringLiteral("dir")) ? parser.value(QStringLiteral("dir")) : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/bench-queue-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a folder under %s\n", qPrintable(base));
        return 1;
    }
    const QString folder = dir.filePath(QStringLiteral("queue"));
    QDir().mkpath(folder);
    const int n = parser.value(QStringLiteral("docs")).toInt();
    QVector<QByteArray> docs;
    for (int i = 0; i < n; ++i)
        docs << payload(i);

    std::printf("folder %s, %d documents of %d KB per run, checkpoint delay %d ms, median of %d runs\n",
                qPrintable(folder), n, PayloadSize / 1024, DeliveryStore::DefaultCheckpointDelay, Rounds);
    struct Workload
    {
        const char *name;
        int inFlight;
        int paceMs;
    };
    struct Way
    {
        const char *name;
        std::function<Figure(const QString &, const QVector<QByteArray> &, int, int)> run;
    };
    QVector<Way> ways {{"C API (DeliveryStore)", runStore}};
#ifdef HAVE_QT_SQL
    ways << Way {"Qt SQL, QSQLITE", runQtSql};
#endif
    for (const Way &way : ways) {
        for (const Workload &w : {Workload {"burst, 32 posts out", 32, 0}, Workload {"burst, one post at a time", 0, 0},
                                  Workload {"1000/s, 32 posts out", 32, 1}}) {
            QVector<double> rate, cpu, checkpoints, file;
            for (int r = 0; r < Rounds; ++r) {
                const Figure f = way.run(folder, docs, w.inFlight, w.paceMs);
                rate << n / f.seconds;
                cpu << f.cpu / n * 1e6;
                checkpoints << f.checkpoints;
                file << f.fileBytes / 1024.0;
            }
            std::printf("%-22s %-26s %8.0f appends+removes/s  publisher thread %6.1f us/doc  %3.0f checkpoints  "
                        "file %6.0f KB\n",
                        way.name, w.name, median(rate), median(cpu), median(checkpoints), median(file));
        }
    }

    // One checkpoint, by the number of documents it makes durable: the
    // publisher pays it once per group instead of a sync per document.
    DeliveryStore store;
    store.open(folder);
    store.checkpoint();
    for (const int group : {1, 10, 100}) {
        QVector<double> ms;
        for (int r = 0; r < 20; ++r) {
            for (int i = 0; i < group; ++i)
                store.append(DeliveryStore::Page::Ranking, docs.at(i % n));
            QElapsedTimer t;
            t.start();
            store.checkpoint();
            ms << t.nsecsElapsed() / 1e6;
            for (const quint64 seq : store.seqs(DeliveryStore::Page::Ranking))
                store.remove(seq);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("checkpoint of a group of %3d: median %6.2f ms, p90 %6.2f ms (%.2f ms per document)\n", group,
                    ms.at(ms.size() / 2), ms.at(ms.size() * 9 / 10), ms.at(ms.size() / 2) / group);
    }
    store.close();
    return 0;
}
