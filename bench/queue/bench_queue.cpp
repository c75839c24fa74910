// What the delivery queue costs a publisher on this disk: entries of 30 KB
// appended, read back and removed as posts would take them, with the
// grouped sync running as in the program; and what one sync of a group
// costs, by the size of the group.
//
//   bench_queue [--dir FOLDER] [--docs N]
//
// The folder is made under FOLDER (default: the temporary folder) and
// removed at the end. Figures only: no target is checked.

#include "deliveryqueue.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr int PayloadSize = 30 * 1024;
constexpr int Rounds = 3;

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

QByteArray payload(int i)
{
    QByteArray p(PayloadSize, Qt::Uninitialized);
    quint32 x = 2654435761u * quint32(i + 1);
    for (int k = 0; k < PayloadSize; ++k) {
        x = x * 1103515245u + 12345u;
        p[k] = char('a' + (x >> 16) % 26);
    }
    return p;
}

struct Figure
{
    double seconds = 0;
    double cpu = 0;
    int syncs = 0;
};

double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

// Appends each document and removes the oldest once `inFlight` are
// waiting, as a publisher with that many posts out would; the event loop
// runs between documents, so the sync timer fires as it would. With a pace,
// one document per `paceMs`, as a scoring server sending steadily.
Figure run(const QString &folder, const QVector<QByteArray> &docs, int inFlight, int paceMs)
{
    DeliveryQueue queue;
    queue.open(folder);
    queue.sync();
    const int syncsBefore = queue.syncCount();
    QVector<quint64> waiting;
    QElapsedTimer t;
    t.start();
    const double cpu0 = threadCpuSeconds();
    const auto step = [&](int i) {
        waiting << queue.append(DeliveryQueue::Page(i % 3), docs.at(i));
        while (waiting.size() > inFlight) {
            const quint64 seq = waiting.takeFirst();
            const std::optional<DeliveryQueue::Entry> e = queue.entry(seq);
            if (!e || e->payload.size() != PayloadSize)
                std::fprintf(stderr, "entry %llu not read back\n", static_cast<unsigned long long>(seq));
            queue.remove(seq);
        }
    };
    if (paceMs == 0) {
        for (int i = 0; i < docs.size(); ++i) {
            step(i);
            QCoreApplication::processEvents();
        }
    } else {
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        int i = 0;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            step(i++);
            if (i == docs.size())
                loop.quit();
        });
        tick.start(paceMs);
        loop.exec();
    }
    for (const quint64 seq : qAsConst(waiting))
        queue.remove(seq);
    queue.sync();
    Figure f;
    f.seconds = t.nsecsElapsed() / 1e9;
    f.cpu = threadCpuSeconds() - cpu0;
    f.syncs = queue.syncCount() - syncsBefore;
    queue.close();
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("dir"), QStringLiteral("Where to make the queue folder."), QStringLiteral("folder")});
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
    const int n = parser.value(QStringLiteral("docs")).toInt();
    QVector<QByteArray> docs;
    for (int i = 0; i < n; ++i)
        docs << payload(i);

    std::printf("folder %s, %d documents of %d KB per run, sync delay %d ms, median of %d runs\n", qPrintable(folder),
                n, PayloadSize / 1024, DeliveryQueue::DefaultSyncDelay, Rounds);
    struct Workload
    {
        const char *name;
        int inFlight;
        int paceMs;
    };
    for (const Workload &w : {Workload {"burst, 32 posts out", 32, 0}, Workload {"burst, one post at a time", 0, 0},
                              Workload {"1000/s, 32 posts out", 32, 1}}) {
        QVector<double> rate, cpu, syncs;
        for (int r = 0; r < Rounds; ++r) {
            const Figure f = run(folder, docs, w.inFlight, w.paceMs);
            rate << n / f.seconds;
            cpu << f.cpu / n * 1e6;
            syncs << f.syncs;
        }
        std::printf("%-26s %8.0f appends+removes/s  main thread %5.1f us/doc  %4.0f syncs (%.0f docs each)\n", w.name,
                    median(rate), median(cpu), median(syncs), n / median(syncs));
    }

    // One sync of a group of entries, by the size of the group: the queue
    // pays this in its worker once per group instead of once per document.
    DeliveryQueue queue;
    queue.open(folder);
    queue.sync();
    for (const int group : {1, 10, 100}) {
        QVector<double> ms;
        for (int r = 0; r < 20; ++r) {
            for (int i = 0; i < group; ++i)
                queue.append(DeliveryQueue::Page::Ranking, docs.at(i % n));
            QElapsedTimer t;
            t.start();
            queue.sync();
            ms << t.nsecsElapsed() / 1e6;
            for (const quint64 seq : queue.seqs(DeliveryQueue::Page::Ranking))
                queue.remove(seq);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("fdatasync of a group of %3d: median %6.2f ms, p90 %6.2f ms (%.2f ms per document)\n", group,
                    ms.at(ms.size() / 2), ms.at(ms.size() * 9 / 10), ms.at(ms.size() / 2) / group);
    }
    queue.close();
    return 0;
}
