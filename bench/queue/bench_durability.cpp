// How long a document stored by the delivery store waits before a power
// cut can no longer take it: from the return of its append to the end of
// the first sync of the store's files (its WAL, or the database at a
// checkpoint) that began after it. The store's own timer, as in the
// program. Documents of 30 KB, at a steady pace and in a burst, taken by
// the site as posts would take them.
//
//   bench_durability [--dir FOLDER] [--seconds S] [--burst N] [--runs R]
//
// The syncs are seen through fdatasync(), defined below, which the store's
// thread and SQLite both call. Figures only: no target is checked.

#include "benchwork.h"
#include "delivery/deliverystore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Sync
{
    Clock::time_point begin;
    Clock::time_point end;
};

std::mutex syncsMutex;
std::vector<Sync> syncs;
// The store's file, whose syncs (and its WAL's) count.
char storePath[4096] = {};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures
{
    int documents = 0;
    double longest = 0;
    double p50 = 0;
    double p99 = 0;
    double longestSync = 0;
    int syncCount = 0;
};

// For each return, the end of the first sync that began after it.
Figures measure(const QVector<Clock::time_point> &returns)
{
    std::vector<Sync> seen;
    {
        std::lock_guard<std::mutex> lock(syncsMutex);
        seen = syncs;
    }
    std::sort(seen.begin(), seen.end(), [](const Sync &a, const Sync &b) { return a.begin < b.begin; });
    Figures f;
    QVector<double> waits;
    for (const Clock::time_point &r : returns) {
        Clock::time_point durable = Clock::time_point::max();
        for (const Sync &s : seen)
            if (s.begin >= r)
                durable = std::min(durable, s.end);
        if (durable != Clock::time_point::max())
            waits << ms(durable - r);
    }
    for (const Sync &s : seen)
        f.longestSync = std::max(f.longestSync, ms(s.end - s.begin));
    f.syncCount = int(seen.size());
    f.documents = waits.size();
    if (waits.isEmpty())
        return f;
    std::sort(waits.begin(), waits.end());
    f.longest = waits.last();
    f.p50 = waits.at(waits.size() / 2);
    f.p99 = waits.at(std::min(int(waits.size()) - 1, int(waits.size()) * 99 / 100));
    return f;
}

// `count` documents, one every `paceMs` (0: back to back, the event loop
// turning between them), the oldest taken once `inFlight` wait; then the
// event loop runs until the last is durable, for at most 10 s.
Figures run(const QString &folder, int count, int paceMs, int inFlight)
{
    {
        std::lock_guard<std::mutex> lock(syncsMutex);
        syncs.clear();
    }
    DeliveryStore store;
    store.open(folder);
    std::snprintf(storePath, sizeof storePath, "%s", QFile::encodeName(store.filePath()).constData());
    QVector<QByteArray> docs;
    for (int i = 0; i < 64; ++i)
        docs << payload(i);
    QVector<Clock::time_point> returns;
    QVector<quint64> waiting;
    const auto step = [&](int i) {
        waiting << store.append(DeliveryStore::Page(i % DeliveryStore::PageCount), docs.at(i % docs.size()));
        returns << Clock::now();
        while (waiting.size() > inFlight)
            store.remove(waiting.takeFirst());
    };
    runPaced(int(count), paceMs, step);
    // Until a sync that began after the last append has ended.
    const Clock::time_point last = returns.last();
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
    const auto covered = [&] {
        std::lock_guard<std::mutex> lock(syncsMutex);
        return std::any_of(syncs.cbegin(), syncs.cend(), [&](const Sync &s) { return s.begin >= last; });
    };
    while (!covered() && Clock::now() < giveUp)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    const Figures f = measure(returns);
    for (const quint64 seq : qAsConst(waiting))
        store.remove(seq);
    store.close();
    storePath[0] = '\0';
    return f;
}

} // namespace

// The store's syncs and SQLite's, timed.
extern "C" int fdatasync(int fd)
{
    using RealSync = int (*)(int);
    static const auto realSync = reinterpret_cast<RealSync>(dlsym(RTLD_NEXT, "fdatasync"));
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    const size_t length = std::strlen(storePath);
    const bool store = n > 0 && length > 0 && size_t(n) >= length && std::memcmp(target, storePath, length) == 0
        && (size_t(n) == length || (size_t(n) == length + 4 && std::memcmp(target + length, "-wal", 4) == 0));
    const Clock::time_point begin = Clock::now();
    const int result = realSync(fd);
    if (store && result == 0) {
        std::lock_guard<std::mutex> lock(syncsMutex);
        syncs.push_back({begin, Clock::now()});
    }
    return result;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("dir"), QStringLiteral("Where to make the store's folder."), QStringLiteral("folder")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Length of the steady run."), QStringLiteral("s"),
                      QStringLiteral("10")});
    parser.addOption({QStringLiteral("burst"), QStringLiteral("Documents of the burst."), QStringLiteral("n"),
                      QStringLiteral("2000")});
    parser.addOption(
        {QStringLiteral("runs"), QStringLiteral("Runs of each."), QStringLiteral("r"), QStringLiteral("3")});
    parser.process(app);
    const QString base = parser.isSet(QStringLiteral("dir")) ? parser.value(QStringLiteral("dir")) : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/bench-durability-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a folder under %s\n", qPrintable(base));
        return 1;
    }
    const QString folder = dir.filePath(QStringLiteral("queue"));
    const int seconds = parser.value(QStringLiteral("seconds")).toInt();
    const int burst = parser.value(QStringLiteral("burst")).toInt();
    const int runs = parser.value(QStringLiteral("runs")).toInt();

    std::printf("folder %s, documents of %d KB, sync delay %d ms; from an append's return to the end of the sync "
                "that covers it\n",
                qPrintable(folder), PayloadSize / 1024, DeliveryStore::DefaultCheckpointDelay);
    struct Workload
    {
        const char *name;
        int count;
        int paceMs;
        int inFlight;
    };
    for (const Workload &w :
         {Workload {"100/s, one post out", seconds * 100, 10, 1}, Workload {"burst, 32 posts out", burst, 0, 32}}) {
        for (int r = 0; r < runs; ++r) {
            const Figures f = run(folder, w.count, w.paceMs, w.inFlight);
            std::printf("%-22s run %d: %5d documents  longest %7.1f ms  p99 %7.1f ms  median %7.1f ms  "
                        "%3d syncs, longest %6.1f ms\n",
                        w.name, r + 1, f.documents, f.longest, f.p99, f.p50, f.syncCount, f.longestSync);
            std::fflush(stdout);
        }
    }
    return 0;
}
