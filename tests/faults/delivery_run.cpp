// One run of the bridge as a process of its own, which the delivery fault
// suite may kill: the publisher with its delivery queue in QUEUE_FOLDER and
// the site's account, the link connected to the scoring-server simulator on
// SIMULATOR_PORT when one is given.
//
//   delivery_run QUEUE_FOLDER SITE_URL USER PASSWORD [SIMULATOR_PORT]
//
// Prints on standard output, one per line: "waiting <n>" whenever the
// number of documents waiting in the queue changes, and the publisher's
// status lines as "log:<line>". Debug messages (every document is one) are
// left out; the others go to standard error.

#include "bridge.h"
#include "recorder.h"

#include <QCoreApplication>

#include <cstdio>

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
    if (args.size() > 5)
        bridge.connectLink(QStringLiteral("127.0.0.1"), args.at(5).toInt());
    return app.exec();
}
