#pragma once

#include "tlsrelay.h"

#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <memory>

#ifdef Q_OS_LINUX
#include <linux/filter.h>
#include <sys/socket.h>
#endif

// One request as it reached the server.
struct ReceivedRequest
{
    QByteArray requestLine;
    // Everything before the blank line, request line included.
    QByteArray head;
    QByteArray body;
    int connection = 0;

    QByteArrayList headerValues(const QByteArray &name) const
    {
        QByteArrayList values;
        const QByteArrayList lines = head.split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                values << line.mid(colon + 1).trimmed();
        }
        return values;
    }
};

// What the server does with a request: write bytes (none at all leaves the
// client waiting), then more chunks one by one, then close the connection or
// keep it for the next request.
struct CannedReply
{
    QByteArray bytes;
    bool close = false;
    QByteArrayList laterChunks;
    int chunkIntervalMs = 0;
};

// A small HTTP/1.1 server on loopback for the client's tests, with TLS in
// front when given a certificate. It reads requests with a Content-Length
// body, keeps every request it read and counts connections.
class HttpTestServer : public QTcpServer
{
public:
    using Responder = std::function<CannedReply(const ReceivedRequest &)>;

    explicit HttpTestServer(Responder responder, const QHostAddress &address = QHostAddress::LocalHost)
        : m_responder(std::move(responder))
    {
        listen(address, 0);
    }

    // The relay's wait for its end runs the event loop: the server must
    // still be whole for what its connections then hear.
    ~HttpTestServer() override { m_tls.reset(); }

    // From now on url() is the https address of a TLS relay in front of
    // this server, with `certificate`, a chain of the test authority
    // (tlsrelay.h). False when the relay could not be started.
    bool useTls(const QString &certificate)
    {
        m_tls = std::make_unique<TlsRelay>(serverPort(), certificate);
        return m_tls->isRunning();
    }

    QUrl url(const QString &path) const
    {
        if (m_tls)
            return m_tls->url(path);
        const QString host = serverAddress().protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[::1]")
                                                                                         : QStringLiteral("127.0.0.1");
        return QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(serverPort()).arg(path));
    }

    // From now on this machine's end of every open connection, and the
    // listening socket with `listening`, drops every packet that arrives,
    // as a line that went down does: no acknowledgement, no reset, and no
    // answer to a new connection. False where the system cannot.
    bool swallowArrivingPackets(bool listening)
    {
#ifdef Q_OS_LINUX
        sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
        const sock_fprog program {1, dropAll};
        QList<qintptr> descriptors;
        for (const QTcpSocket *socket : findChildren<QTcpSocket *>())
            descriptors << socket->socketDescriptor();
        if (listening)
            descriptors << socketDescriptor();
        for (const qintptr descriptor : descriptors) {
            if (setsockopt(int(descriptor), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
                return false;
        }
        return true;
#else
        Q_UNUSED(listening)
        return false;
#endif
    }

    // Reads the open connections without running the event loop, blocking
    // until `count` requests in all have arrived or `timeoutMs` has passed.
    // Tells whether a request left within the client's own call.
    bool readRequestsWithoutEventLoop(int count, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (requests.size() < count && !deadline.hasExpired()) {
            const QList<QTcpSocket *> sockets = findChildren<QTcpSocket *>();
            if (sockets.isEmpty())
                return false;
            // Each socket returns as soon as bytes arrive on it.
            const int slice = int(std::min<qint64>(deadline.remainingTime(), 100 / sockets.size() + 1));
            for (QTcpSocket *socket : sockets)
                socket->waitForReadyRead(slice);
        }
        return requests.size() >= count;
    }

    // Reads what has arrived on every open connection, answering the
    // requests it completes, then closes the connections from this end: for
    // a client that is gone while its end stays open. Tells how many were
    // still open.
    int readThenCloseConnections()
    {
        int closed = 0;
        for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(0)) { }
            if (socket->state() == QAbstractSocket::ConnectedState)
                ++closed;
            socket->abort();
        }
        return closed;
    }

    int connections() const { return m_connections; }
    int openConnections() const { return m_open; }
    QList<ReceivedRequest> requests;

    static QByteArray response(const QByteArray &status, const QByteArray &body, const QByteArray &headers = {})
    {
        return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    }

    static CannedReply answer(const QByteArray &status, const QByteArray &body, const QByteArray &headers = {})
    {
        return CannedReply {response(status, body, headers), false, {}, 0};
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        const int connection = ++m_connections;
        ++m_open;
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, connection] {
            buffer->append(socket->readAll());
            while (takeRequest(*buffer, socket, connection)) { }
        });
        connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            --m_open;
            socket->deleteLater();
        });
    }

private:
    bool takeRequest(QByteArray &buffer, QTcpSocket *socket, int connection)
    {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return false;
        ReceivedRequest request;
        request.head = buffer.left(headEnd);
        request.requestLine = request.head.left(request.head.indexOf("\r\n"));
        request.connection = connection;
        const QByteArrayList lengths = request.headerValues("Content-Length");
        const int length = lengths.isEmpty() ? 0 : lengths.first().toInt();
        if (buffer.size() < headEnd + 4 + length)
            return false;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        requests << request;

        const CannedReply reply = m_responder(request);
        socket->write(reply.bytes);
        if (!reply.laterChunks.isEmpty()) {
            QPointer<QTcpSocket> target(socket);
            for (int i = 0; i < reply.laterChunks.size(); ++i) {
                const QByteArray chunk = reply.laterChunks.at(i);
                QTimer::singleShot((i + 1) * reply.chunkIntervalMs, socket, [target, chunk] {
                    if (target)
                        target->write(chunk);
                });
            }
        } else if (reply.close) {
            socket->disconnectFromHost();
            return false;
        }
        return true;
    }

    Responder m_responder;
    std::unique_ptr<TlsRelay> m_tls;
    int m_connections = 0;
    int m_open = 0;
};
