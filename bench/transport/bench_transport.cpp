// Posts 30 KB form bodies one after another, each as soon as the previous one
// is answered, to a keep-alive HTTP server on loopback running in a thread of
// its own, first through QNetworkAccessManager as the publisher does today,
// then through HttpClient; prints the latency of a post (p50, p99) and the
// posts per second of each. Figures only: nothing passes or fails here.
//
// Usage: bench_transport [posts per client, at most 20000]

#include "transport/httpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr int DefaultPosts = 2000;
constexpr int MaxPosts = 20000;
constexpr int WarmUpPosts = 20;
constexpr int BodyBytes = 30 * 1024;
// Qt's client spends ~40 ms a post: a run stops at this, done or not.
constexpr qint64 TimeLimitMs = 40000;

const QByteArray FormType = "application/x-www-form-urlencoded";

// Answers every complete request at once with a short 200, and keeps the
// connection open for the next one, as the site does.
class KeepAliveServer : public QTcpServer
{
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
            buffer->append(socket->readAll());
            for (;;) {
                const int headEnd = buffer->indexOf("\r\n\r\n");
                if (headEnd < 0)
                    return;
                const QByteArray head = buffer->left(headEnd).toLower();
                const int field = head.indexOf("\r\ncontent-length:");
                const int length = field < 0
                    ? 0
                    : head.mid(field + 17, head.indexOf('\r', field + 2) - field - 17).trimmed().toInt();
                if (buffer->size() < headEnd + 4 + length)
                    return;
                buffer->remove(0, headEnd + 4 + length);
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK");
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

struct Figures
{
    QVector<qint64> latenciesNs;
    qint64 elapsedNs = 0;
    int failures = 0;
};

// Runs posts one after another: post(done) sends one and calls done(ok) when
// it is answered.
Figures run(int posts, const std::function<void(std::function<void(bool)>)> &post)
{
    Figures figures;
    figures.latenciesNs.reserve(posts);
    QEventLoop loop;
    QElapsedTimer total;
    QElapsedTimer one;
    int started = 0;
    std::function<void()> next;
    std::function<void(bool)> done = [&](bool ok) {
        const qint64 ns = one.nsecsElapsed();
        if (started > WarmUpPosts) {
            figures.latenciesNs << ns;
            if (!ok)
                ++figures.failures;
        } else if (started == WarmUpPosts) {
            total.start();
        }
        next();
    };
    next = [&] {
        if (started == posts + WarmUpPosts || (total.isValid() && total.elapsed() > TimeLimitMs)) {
            figures.elapsedNs = total.nsecsElapsed();
            loop.quit();
            return;
        }
        ++started;
        one.start();
        post(done);
    };
    QMetaObject::invokeMethod(
        &loop, [&] { next(); }, Qt::QueuedConnection);
    loop.exec();
    return figures;
}

void print(const char *name, Figures figures)
{
    auto &ns = figures.latenciesNs;
    if (ns.isEmpty()) {
        std::printf("%-22s no post answered\n", name);
        return;
    }
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) { return ns.at(std::min(int(q * ns.size()), int(ns.size()) - 1)) / 1e6; };
    std::printf("%-22s %5d posts  p50 %8.3f ms  p99 %8.3f ms  %8.1f posts/s  %d failed\n", name, ns.size(), at(0.50),
                at(0.99), ns.size() / (figures.elapsedNs / 1e9), figures.failures);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int posts = std::clamp(argc > 1 ? QByteArray(argv[1]).toInt() : DefaultPosts, 1, MaxPosts);

    QThread serverThread;
    serverThread.start();
    QObject anchor;
    anchor.moveToThread(&serverThread);
    KeepAliveServer *server = nullptr;
    QMetaObject::invokeMethod(
        &anchor,
        [&] {
            server = new KeepAliveServer;
            server->listen(QHostAddress::LocalHost, 0);
        },
        Qt::BlockingQueuedConnection);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/merlox/updateranking.php").arg(server->serverPort()));

    QByteArray body = "username=bridge&password=s3cret&data=";
    body += QByteArray(BodyBytes - body.size(), 'x');

    std::printf("%d posts of %d bytes per client, one at a time, to %s\n", posts, int(body.size()),
                qPrintable(url.toString()));

    {
        QNetworkAccessManager manager;
        manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        manager.setTransferTimeout(HttpClient::DefaultTransferTimeoutMs);
        std::function<void(bool)> pending;
        QObject::connect(&manager, &QNetworkAccessManager::finished, [&](QNetworkReply *reply) {
            const bool ok
                = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 && reply->readAll() == "OK";
            reply->deleteLater();
            // The callback posts the next one, which replaces it.
            const auto callback = pending;
            callback(ok);
        });
        print("QNetworkAccessManager", run(posts, [&](std::function<void(bool)> done) {
                  pending = std::move(done);
                  QNetworkRequest request(url);
                  request.setHeader(QNetworkRequest::ContentTypeHeader, FormType);
                  manager.post(request, body);
              }));
    }
    {
        HttpClient client;
        std::function<void(bool)> pending;
        QObject::connect(&client, &HttpClient::finished, [&](quint64, const HttpResult &result) {
            const auto callback = pending;
            callback(result.status == 200 && result.body == "OK");
        });
        print("HttpClient (libcurl)", run(posts, [&](std::function<void(bool)> done) {
                  pending = std::move(done);
                  client.post(url, FormType, body);
              }));
    }

    QMetaObject::invokeMethod(
        &anchor, [&] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
