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

#include "bridge.h"
#include "recorder.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: delivery_run QUEUE_FOLDER SITE_URL USER PASSWORD [SIMULATOR_PORT]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    });
    useTestSettingsIdentity();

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
    QMetaObject::invokeMethod(
        bridge.account.publisher(), [] {}, Qt::BlockingQueuedConnection);
    std::printf("open\n");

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

    if (args.size() > 5)
        bridge.connectLink(QStringLiteral("127.0.0.1"), args.at(5).toInt());
    const int result = app.exec();
    stopWorkers(&bridge.linkThread, &bridge.discoveryThread, &publisherThread, bridge.account.publisher());
    std::printf("read %d\n", read.load());
    return result;
}
