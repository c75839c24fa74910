#pragma once

#include "application.h"
#include "cloud.h"
#include "documents.h"
#include "merlox.h"
#include "udplistener.h"
#include "viewcontroller.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QThread>
#include <QtTest>

// The bridge's working objects, threaded and wired as start-up does it:
// the publisher and the view controller in the test's (main) thread, the
// link and, when asked for, the discovery listener each in a worker thread.
struct BridgeOptions
{
    qsizetype maxFrameSize = 0; // 0: the link's own bound
    int transferTimeoutMs = 0; // 0: the publisher's own time-out
    bool discovery = false; // the listener binds the fixed ports
};

class Bridge
{
public:
    explicit Bridge(const BridgeOptions &options = {})
    {
        if (options.transferTimeoutMs)
            cloud.findChild<QNetworkAccessManager *>()->setTransferTimeout(options.transferTimeoutMs);
        if (options.maxFrameSize)
            link.setMaxFrameSize(options.maxFrameSize);

        link.moveToThread(&linkThread);
        linkThread.start();
        listener.moveToThread(&discoveryThread);

        connectDiscovery(&listener, &viewController, &link);
        discoveryThread.start();

        connectWorkers(&link, &cloud, &viewController);

        if (options.discovery)
            QMetaObject::invokeMethod(&listener, "initSocket");
    }

    ~Bridge()
    {
        linkThread.quit();
        discoveryThread.quit();
        linkThread.wait();
        discoveryThread.wait();
    }

    // What the operator's account and the site's address would be.
    void useSite(const QString &url, const QString &user, const QString &password)
    {
        cloud.setUrl(url);
        cloud.setUserId(user);
        cloud.setPassword(password);
    }

    // The server announced at this address, then the operator's connection
    // switch turned on.
    void connectLink(const QString &host, int port)
    {
        emit listener.serverAddressChanged(host, port);
        emit viewController.connectToServer();
    }

    ViewController viewController;
    Cloud cloud;
    QThread linkThread;
    MERLOX link;
    QThread discoveryThread;
    UDPListener listener;
};

// Everything the link tells the operator, in the order it tells it.
class LinkRecorder : public QObject
{
public:
    explicit LinkRecorder(MERLOX *link)
    {
        connect(link, &MERLOX::connected, this, [this] { events << QStringLiteral("connected()"); });
        connect(link, &MERLOX::disconnected, this, [this] { events << QStringLiteral("disconnected()"); });
        connect(link, &MERLOX::log, this, [this](const QString &line) { events << QStringLiteral("log:") + line; });
        connect(link, &MERLOX::logError, this, [this](int icon, const QString &title, const QString &content) {
            events << QStringLiteral("popup:%1|%2|%3").arg(QString::number(icon), title, content);
        });
    }
    int count(const QString &event) const { return int(events.count(event)); }
    QStringList events;
};

// The scoring-server simulator of tools/, on a free port of loopback.
class Simulator
{
public:
    explicit Simulator(const QStringList &args)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(SIMULATOR_PATH), args);
        if (!m_process.waitForStarted(5000))
            return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) { }
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("PORT "))
            m_port = line.mid(5).toInt();
    }
    ~Simulator()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

// The documents the simulator sends each connection, by sequence number,
// as the publisher must post them: compact JSON.
inline QByteArray simulatedDocument(int sequence)
{
    static const EventDocuments documents(128, 2026);
    static const char *const types[] = {"ranking", "position", "matches"};
    return documents.byType(QString::fromLatin1(types[(sequence - 1) % 3]), sequence);
}

inline QString simulatedPath(int sequence)
{
    static const char *const pages[] = {"/updateranking.php", "/updatepositions.php", "/updatematches.php"};
    return QString::fromLatin1(pages[(sequence - 1) % 3]);
}

// The "data" field of a document post as the site received it.
inline QByteArray postedData(const QJsonObject &request)
{
    const QByteArray body = request.value(QStringLiteral("body")).toString().toLatin1();
    for (const QByteArray &field : body.split('&'))
        if (field.startsWith("data="))
            return QByteArray::fromPercentEncoding(field.mid(5).replace('+', ' '));
    return QByteArray();
}

// Resident memory of this process, and its peak since the last reset, in KB.
inline qint64 statusKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

inline qint64 residentKb()
{
    return statusKb("VmRSS");
}

inline qint64 peakResidentKb()
{
    return statusKb("VmHWM");
}

// Makes the peak start again from the present resident size.
inline bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}
