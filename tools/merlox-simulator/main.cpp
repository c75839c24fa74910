// A stand-in of the scoring server for tests, benchmarks and rehearsals: it
// announces itself by UDP and streams documents ended by 0x04 to every
// client of its TCP port. It can also act out a server that ends its
// connections and goes away for a while, as at a restart.

#include "documents.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <functional>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace {

struct Options
{
    QHostAddress announceTarget = QHostAddress::LocalHost;
    quint16 announcePort = 5433;
    int announceInterval = 1000;
    QString announcedHost;
    QHostAddress listenAddress = QHostAddress::LocalHost;
    quint16 port = 0;
    int count = 0;
    double rate = 1;
    QStringList types {"ranking", "position", "matches"};
    // How the documents are written: as a server's serializer does (members
    // in declaration order, decimal averages), or as the simulator once
    // wrote them (members sorted, whole numbers: the library's compact text).
    EventDocuments::Style style = EventDocuments::Style::Serializer;
    EventDocuments::Scores scores = EventDocuments::Scores::WithDecimals;
    EventDocuments::LineEnds ends = EventDocuments::LineEnds::None;
    // One document in this many is indented with line feeds whatever the
    // line ends; 0 for none.
    int indentedEvery = 0;
    int malformedEvery = 0;
    int closeAfter = 0;
    bool reset = false;
    bool midFrame = false;
    bool quitWhenDone = false;
    // The sequence runs on across connections instead of starting again.
    bool continueSequence = false;
    // How long the TCP port stays closed after each connection the
    // simulator ends; 0 keeps it open.
    int pauseMs = 0;
    bool silentWhilePaused = false;
    int seed = 2026;
    // Where each well-formed document sent is written, one compact JSON
    // line each, for a test to compare with what the site received.
    QString recordPath;
};

// One client: its own sequence of frames, paced or as fast as the socket
// drains.
class Stream : public QObject
{
public:
    // eventSent counts the documents of the whole event, for a sequence that
    // runs on across connections; onEnd runs when the stream ends the
    // connection itself.
    Stream(QTcpSocket *socket, const Options &options, const EventDocuments &docs, int *eventSent,
           std::function<void()> onEnd)
        : QObject(socket)
        , m_socket(socket)
        , m_options(options)
        , m_docs(docs)
        , m_sent(options.continueSequence ? eventSent : &m_ownSent)
        , m_onEnd(std::move(onEnd))
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_options.rate <= 0)
                fill();
        });
        if (m_options.rate > 0) {
            connect(&m_timer, &QTimer::timeout, this, &Stream::sendOne);
            m_timer.start(qMax(1, int(1000 / m_options.rate)));
            sendOne();
        } else {
            fill();
        }
    }

private:
    void fill()
    {
        // Keep a few frames queued, no more: memory stays flat at any speed.
        while (m_socket && m_socket->state() == QAbstractSocket::ConnectedState && m_socket->bytesToWrite() < 256 * 1024
               && !done())
            sendOne();
    }

    bool done() const { return m_ended || (m_options.count > 0 && *m_sent >= m_options.count); }

    void sendOne()
    {
        if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        if (done()) {
            m_timer.stop();
            return;
        }
        // Not counted until it is sent whole: with a sequence that runs on,
        // a frame cut by the end of a connection opens the next one.
        const int seq = *m_sent + 1;
        QByteArray frame;
        bool wellFormed = false;
        if (m_options.malformedEvery > 0 && seq % m_options.malformedEvery == 0) {
            frame = "{\"dataType\":\"ranking\",\"sequence\":" + QByteArray::number(seq) + ",\"ranking\":[{\"rank\":1,";
        } else {
            const bool indented = m_options.indentedEvery > 0 && seq % m_options.indentedEvery == 0;
            frame = m_docs.byType(m_options.types.at((seq - 1) % m_options.types.size()), seq,
                                  indented ? EventDocuments::LineEnds::LineFeed : m_options.ends, m_options.style);
            wellFormed = true;
        }
        frame += '\x04';
        if (m_options.closeAfter > 0 && m_inConnection >= m_options.closeAfter) {
            end(m_options.midFrame ? frame.left(frame.size() / 2) : QByteArray());
            return;
        }
        *m_sent = seq;
        ++m_inConnection;
        m_socket->write(frame);
        if (wellFormed && !m_options.recordPath.isEmpty())
            record(frame);
        if (done() && m_options.quitWhenDone) {
            m_socket->flush();
            m_socket->disconnectFromHost();
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
    }

    void record(const QByteArray &frame)
    {
        QFile file(m_options.recordPath);
        if (!file.open(QIODevice::Append))
            return;
        QByteArray text = frame;
        text.chop(1);
        text.replace('\n', QByteArray());
        file.write(QJsonDocument::fromJson(text).toJson(QJsonDocument::Compact) + '\n');
    }

    void end(const QByteArray &halfFrame)
    {
        m_timer.stop();
        if (!halfFrame.isEmpty())
            m_socket->write(halfFrame);
        // What was sent leaves before the end, also before a reset, which
        // would drop it: the record holds only what the client could get.
        while (m_socket->bytesToWrite() > 0 && m_socket->waitForBytesWritten(1000)) { }
        if (m_options.reset) {
#ifdef Q_OS_LINUX
            // The kernel may still hold the last segment (Nagle's delay
            // until the one before is acknowledged); a reset would drop it
            // although the record says it was sent. Wait, a second at most,
            // until the client has acknowledged everything.
            for (int i = 0; i < 1000; ++i) {
                int unacknowledged = 0;
                if (::ioctl(int(m_socket->socketDescriptor()), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0)
                    break;
                QThread::msleep(1);
            }
#endif
#ifdef Q_OS_UNIX
            // A zero linger time makes the close a reset.
            const linger hard {1, 0};
            ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
            m_socket->abort();
        } else {
            m_socket->disconnectFromHost();
        }
        m_ended = true; // nothing more for this client
        if (m_onEnd)
            m_onEnd();
    }

    QPointer<QTcpSocket> m_socket;
    Options m_options;
    const EventDocuments &m_docs;
    QTimer m_timer;
    int m_ownSent = 0;
    int *m_sent;
    int m_inConnection = 0;
    bool m_ended = false;
    std::function<void()> m_onEnd;
};

bool parse(QCoreApplication &app, Options *o, int *archers)
{
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Scoring-server simulator: announces itself by UDP and streams "
                                               "JSON documents, each ended by the byte 0x04, over TCP."));
    p.addHelpOption();
    p.addOptions({
        {"announce-target", "UDP address the announcements go to (default 127.0.0.1).", "address", "127.0.0.1"},
        {"announce-port", "UDP port of the announcements (default 5433).", "port", "5433"},
        {"announce-interval", "Milliseconds between announcements; 0 announces never (default 1000).", "ms", "1000"},
        {"announce-host", "Host written in the announcement (default: the listening address).", "host"},
        {"listen", "Address of the TCP port (default 127.0.0.1).", "address", "127.0.0.1"},
        {"port", "TCP port; 0 lets the system choose (default). The port is printed as 'PORT n'.", "port", "0"},
        {"count", "Documents per client; 0 for no end (default).", "n", "0"},
        {"rate", "Documents per second per client; 0 as fast as possible (default 1).", "rate", "1"},
        {"archers", "Archers in the event, 40 to 200 in real events; ~128 gives 35 KB rankings (default 128).", "n",
         "128"},
        {"types", "Document types in turn, comma-separated (default ranking,position,matches).", "list",
         "ranking,position,matches"},
        {"line-ends",
         "some: one document in ten indented with line feeds, the others compact (default); none: all "
         "compact; lf or crlf: all indented.",
         "ends", "some"},
        {"form",
         "serializer: members in the order a server's program declares them, decimal averages (default); "
         "sorted: as the simulator once wrote them, members sorted, whole numbers, the JSON library's text.",
         "form", "serializer"},
        {"malformed-every", "Every n-th frame is cut JSON that does not parse (default 0, never).", "n", "0"},
        {"close-after", "Ends each connection after n frames (default 0, never).", "n", "0"},
        {"reset", "Ends the connection by a reset instead of an orderly close."},
        {"mid-frame", "Ends the connection in the middle of a frame."},
        {"seed", "Seed of the event's content (default 2026).", "n", "2026"},
        {"record", "Appends every well-formed document sent to FILE, one compact JSON line each.", "file"},
        {"quit-when-done", "Exits once the first client has had its count of documents."},
        {"continue",
         "Each connection takes up the sequence where the last one ended; --count then bounds the "
         "whole event. A frame cut by --mid-frame opens the next connection whole."},
        {"pause",
         "After each connection it ends (--close-after), closes its TCP port for ms milliseconds, then "
         "listens on the same port again (default 0, never closes).",
         "ms", "0"},
        {"silent-while-paused", "Sends no announcement while the TCP port is closed."},
    });
    p.process(app);

    bool ok = true;
    auto number = [&](const char *name) {
        bool good = false;
        const int v = p.value(QLatin1String(name)).toInt(&good);
        ok = ok && good && v >= 0;
        return v;
    };
    o->announceTarget = QHostAddress(p.value("announce-target"));
    const int announcePort = number("announce-port");
    o->announcePort = quint16(announcePort);
    o->announceInterval = number("announce-interval");
    o->listenAddress = QHostAddress(p.value("listen"));
    const int port = number("port");
    o->port = quint16(port);
    ok = ok && port <= 65535 && announcePort <= 65535;
    o->count = number("count");
    bool rateOk = false;
    o->rate = p.value("rate").toDouble(&rateOk);
    ok = ok && rateOk && o->rate >= 0;
    o->malformedEvery = number("malformed-every");
    o->closeAfter = number("close-after");
    o->reset = p.isSet("reset");
    o->midFrame = p.isSet("mid-frame");
    o->quitWhenDone = p.isSet("quit-when-done");
    o->continueSequence = p.isSet("continue");
    o->pauseMs = number("pause");
    o->silentWhilePaused = p.isSet("silent-while-paused");
    o->seed = number("seed");
    o->recordPath = p.value("record");
    *archers = number("archers");
    o->types = p.value("types").split(',', Qt::SkipEmptyParts);
    o->announcedHost = p.isSet("announce-host") ? p.value("announce-host") : o->listenAddress.toString();
    const QString ends = p.value("line-ends");
    o->ends = ends == "lf" ? EventDocuments::LineEnds::LineFeed
        : ends == "crlf"   ? EventDocuments::LineEnds::CarriageReturnLineFeed
                           : EventDocuments::LineEnds::None;
    o->indentedEvery = ends == "some" ? 10 : 0;
    const QString form = p.value("form");
    if (form == "sorted") {
        o->style = EventDocuments::Style::Library;
        o->scores = EventDocuments::Scores::WholeNumbers;
    }
    if (!ok || o->types.isEmpty() || o->announceTarget.isNull() || o->listenAddress.isNull()
        || (ends != "some" && ends != "none" && ends != "lf" && ends != "crlf")
        || (form != "serializer" && form != "sorted")) {
        std::fprintf(stderr, "merlox-simulator: bad option value (see --help)\n");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("merlox-simulator"));
    Options options;
    int archers = 128;
    if (!parse(app, &options, &archers))
        return 2;
    const EventDocuments docs(archers, options.seed, options.scores);

    QTcpServer server;
    if (!server.listen(options.listenAddress, options.port)) {
        std::fprintf(stderr, "merlox-simulator: cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("PORT %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    const quint16 port = server.serverPort();
    int eventSent = 0;
    bool paused = false;
    // The port closes for a while, as when the server is restarted.
    const auto pause = [&] {
        if (options.pauseMs <= 0 || paused)
            return;
        paused = true;
        server.close();
        std::printf("PAUSED\n");
        std::fflush(stdout);
        QTimer::singleShot(options.pauseMs, &server, [&] {
            if (!server.listen(options.listenAddress, port)) {
                std::fprintf(stderr, "merlox-simulator: cannot listen again: %s\n", qPrintable(server.errorString()));
                QCoreApplication::exit(1);
                return;
            }
            paused = false;
            std::printf("LISTENING\n");
            std::fflush(stdout);
        });
    };
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = server.nextPendingConnection())
            new Stream(s, options, docs, &eventSent, pause);
    });

    QUdpSocket announcer;
    QTimer announceTimer;
    const QByteArray announcement
        = "MERLOX,2.2,simulator," + options.announcedHost.toUtf8() + ",tcp," + QByteArray::number(port) + ",salle-1";
    QObject::connect(&announceTimer, &QTimer::timeout, [&] {
        if (!(paused && options.silentWhilePaused))
            announcer.writeDatagram(announcement, options.announceTarget, options.announcePort);
    });
    if (options.announceInterval > 0) {
        announceTimer.start(options.announceInterval);
        QTimer::singleShot(0, &announceTimer, [&] {
            announcer.writeDatagram(announcement, options.announceTarget, options.announcePort);
        });
    }
    return QCoreApplication::exec();
}
