// Streams 30 KB rankings from a server on loopback, as fast as the socket
// takes them, through the link in its own thread, and prints what reaches a
// receiver in the main thread: documents/s and MB/s.

#include "documents.h"
#include "link/scoringserverlink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

// The server cycles through 30 distinct rankings, so each is sent 3000 / 30 = 100 times; both the
// byte total and the figures at the end rest on this count.
constexpr int Documents = 3000;
constexpr int TimeLimitMs = 60000;

void quiet(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // The link writes a line per read; printing them would measure the
    // terminal, not the link.
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);

    const EventDocuments event(128);
    QVector<QByteArray> frames;
    qint64 bytes = 0;
    for (int i = 0; i < 30; ++i)
        frames << event.ranking(i + 1) + '\x04';
    // Adds up what fill() will send, with the same modulo order and the 0x04 terminators included,
    // so the MB/s counts bytes on the wire.
    for (int i = 0; i < Documents; ++i)
        bytes += frames.at(i % frames.size()).size();

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    int sent = 0;
    QTcpSocket *client = nullptr;
    // Tops the socket up to about 1 MB of unsent data and returns; bytesWritten calls it again as
    // the data drains. Without the cap the first call would queue all 3000 documents in memory.
    const auto fill = [&] {
        while (client && sent < Documents && client->bytesToWrite() < 1024 * 1024)
            client->write(frames.at(sent++ % frames.size()));
    };
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        client = server.nextPendingConnection();
        QObject::connect(client, &QTcpSocket::bytesWritten, fill);
        fill();
    });

    QThread linkThread;
    ScoringServerLink link;
    link.moveToThread(&linkThread);
    linkThread.start();

    QElapsedTimer timer;
    int received = 0;
    // With app as context the lambda runs in the main thread, so received needs no lock.
    QObject::connect(&link, &ScoringServerLink::jsonDocUpdate, &app, [&](const QJsonDocument &doc) {
        if (doc.isObject() && ++received == Documents)
            app.quit();
    });
    QObject::connect(&link, &ScoringServerLink::connected, &app, [&] { timer.start(); });
    QTimer::singleShot(TimeLimitMs, &app, &QCoreApplication::quit);
    // Both calls are queued to the link's thread and run there in posting order, so the address is
    // set before the connection is attempted.
    QMetaObject::invokeMethod(&link, [&link, port = int(server.serverPort())] {
        link.onServerAddressChanged(QStringLiteral("127.0.0.1"), port);
    });
    QMetaObject::invokeMethod(&link, &ScoringServerLink::connectToServer);
    QCoreApplication::exec();
    const double seconds = timer.nsecsElapsed() / 1e9;

    // Blocks until the link has disconnected in its own thread; after quit() no event loop would
    // be left there to run the call.
    QMetaObject::invokeMethod(&link, &ScoringServerLink::disconnectFromServer, Qt::BlockingQueuedConnection);
    linkThread.quit();
    linkThread.wait();

    std::printf("%d rankings of %d archers (%.1f MB) over loopback through the link\n", Documents, event.archerCount(),
                bytes / 1e6);
    if (received < Documents) {
        std::printf("only %d documents arrived within %d s\n", received, TimeLimitMs / 1000);
        return 1;
    }
    std::printf("%.1f MB/s, %.0f docs/s\n", bytes / seconds / 1e6, Documents / seconds);
    return 0;
}
