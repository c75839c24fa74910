// One run of the bridge as a process of its own, which the delivery fault
// suite may kill: the publisher with its delivery store in QUEUE_FOLDER and
// the site's account, the link connected to the scoring-server simulator on
// SIMULATOR_PORT when one is given.
//
//   delivery_run QUEUE_FOLDER SITE_URL USER PASSWORD [SIMULATOR_PORT]
//
// The publisher runs in a thread of its own, as in the program. A line
// "close" on standard input closes the run as the operator closing the
// window does: the threads stop in the program's order.
//
// Prints on standard output, one per line: "waiting <n>" whenever the
// number of documents waiting in the store changes, the publisher's status
// lines as "log:<line>", "open" once the store is open, and at a close, once everything has stopped,
// "read <n>", the documents the link handed over in the run. Debug messages
// (every document is one) are left out; the others go to standard error.
//
// With DELIVERY_RUN_STORED=1 in the environment it also prints
// "stored <sequence>" for each document this run stores, once the store
// holds it.
// With DELIVERY_RUN_KILL_AT=database:<n> or wal:<n> the run kills itself
// at that write of SQLite's (killswitch.h).

#include "bridge.h"
#include "delivery/documentdelivery.h"
#include "killswitch.h"
#include "recorder.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

#ifdef Q_OS_WIN
#include <thread>
#else
#include <unistd.h>
#endif

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: delivery_run QUEUE_FOLDER SITE_URL USER PASSWORD [SIMULATOR_PORT]\n");
        return 2;
    }
#ifdef Q_OS_WIN
    // Windows' C library buffers a line-buffered stream in full: each
    // printf goes out as it is made instead.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    });
    useTestSettingsIdentity();
    const QByteArray killAt = qgetenv("DELIVERY_RUN_KILL_AT");
    if (!killAt.isEmpty() && !KillSwitch::arm(killAt)) {
        std::fprintf(stderr, "delivery_run: DELIVERY_RUN_KILL_AT=%s is not database:<n> or wal:<n>\n",
                     killAt.constData());
        return 2;
    }

    BridgeOptions options;
    options.queueFolder = args.at(1);
    Bridge bridge(options);
    QObject::connect(&bridge.account, &EventAccount::waitingCountChanged,
                     [](int waiting) { std::printf("waiting %d\n", waiting); });
    QObject::connect(&bridge.account, &EventAccount::log,
                     [](const QString &line) { std::printf("log:%s\n", line.toUtf8().constData()); });
    // The password first, as the credential store gives it at start: the
    // address and user id of the last run are already in the settings.
    bridge.account.setPassword(args.at(4));
    bridge.account.setUserId(args.at(3));
    bridge.account.setUrl(args.at(2));
    std::atomic<int> read {0};
    QObject::connect(
        &bridge.encoder, &DocumentEncoder::encoded, &bridge.encoder, [&read](int, const QByteArray &) { ++read; },
        Qt::DirectConnection);
    QThread publisherThread;
    bridge.account.runPublisherIn(&publisherThread);
    publisherThread.start();
    // The store opens in the publisher's thread as its first call: once a
    // call behind it returns, the folder is this run's.
    DocumentDelivery *delivery = bridge.account.publisher()->delivery();
    const bool tellStored = qEnvironmentVariableIntValue("DELIVERY_RUN_STORED");
    QMetaObject::invokeMethod(
        bridge.account.publisher(),
        [delivery, tellStored] {
            if (!tellStored)
                return;
            // From the documents the store holds now on, in the publisher's
            // thread as the store changes: a document is told once its
            // append has returned.
            auto told = std::make_shared<std::array<quint64, DeliveryStore::PageCount>>();
            for (int page = 0; page < DeliveryStore::PageCount; ++page)
                (*told)[page] = delivery->store()
                                    ->seqs(DeliveryStore::Page(page))
                                    .value(delivery->store()->count(DeliveryStore::Page(page)) - 1);
            QObject::connect(
                delivery, &DocumentDelivery::waitingCountChanged, delivery,
                [delivery, told](int) {
                    DeliveryStore *store = delivery->store();
                    for (int page = 0; page < DeliveryStore::PageCount; ++page) {
                        const QVector<quint64> seqs = store->seqs(DeliveryStore::Page(page));
                        // The newest first: those told are behind them.
                        qsizetype first = seqs.size();
                        while (first > 0 && seqs.at(first - 1) > told->at(page))
                            --first;
                        for (qsizetype i = first; i < seqs.size(); ++i) {
                            (*told)[page] = seqs.at(i);
                            if (const std::optional<DeliveryStore::Entry> entry = store->entry(seqs.at(i)))
                                std::printf("stored %d\n", postedSequence(dataField("data=" + entry->payload)));
                        }
                    }
                },
                Qt::DirectConnection);
        },
        Qt::BlockingQueuedConnection);
    std::printf("open\n");

#ifdef Q_OS_WIN
    // A pipe cannot be watched by a notifier on Windows: a thread of its own
    // waits on standard input, through the system rather than the C library,
    // whose exit would wait for the lock a blocked read holds. The thread is
    // left waiting when the run ends.
    std::thread([] {
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        QByteArray typed;
        char buffer[256];
        DWORD n = 0;
        while (::ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            typed.append(buffer, int(n));
            if (typed.contains("close\n")) {
                QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
                return;
            }
        }
    }).detach();
#else
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray typed;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        typed.append(buffer, int(n));
        if (typed.contains("close\n"))
            QCoreApplication::quit();
    });
#endif

    if (args.size() > 5)
        bridge.connectLink(QStringLiteral("127.0.0.1"), args.at(5).toInt());
    const int result = app.exec();
    stopWorkers(&bridge.linkThread, &bridge.discoveryThread, &publisherThread, bridge.account.publisher());
    std::printf("read %d\n", read.load());
    return result;
}
