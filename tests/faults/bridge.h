#pragma once

#include "shell/application.h"
#include "publish/documentencoder.h"
#include "documents.h"
#include "publish/eventaccount.h"
#include "transport/httpclient.h"
#include "publish/publisher.h"
#include "link/scoringserverlink.h"
#include "discovery/serverdiscovery.h"
#include "shell/viewcontroller.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <climits>

#ifdef Q_OS_WIN
#include <windows.h>

#include <psapi.h>
#endif

// The bridge's working objects, threaded and wired as start-up does it:
// the event account with its publisher and the view controller in the test's (main) thread, the
// link and, when asked for, the server discovery each in a worker thread.
struct BridgeOptions
{
    qsizetype maxFrameSize = 0; // 0: the link's own bound
    int transferTimeoutMs = 0; // 0: the publisher's own time-out
    QString queueFolder; // empty: the program's own data folder
    bool discovery = false; // the server discovery binds the fixed ports
};

class Bridge
{
public:
    explicit Bridge(const BridgeOptions &options = {})
        : account(options.queueFolder)
    {
        if (options.transferTimeoutMs)
            account.publisher()->httpClient()->setTransferTimeout(options.transferTimeoutMs);
        if (options.maxFrameSize)
            link.setMaxFrameSize(options.maxFrameSize);

        link.moveToThread(&linkThread);
        encoder.moveToThread(&linkThread);
        linkThread.start();
        discovery.moveToThread(&discoveryThread);

        connectDiscovery(&discovery, &viewController, &link);
        discoveryThread.start();

        connectWorkers(&link, &encoder, &account, &viewController);

        if (options.discovery)
            QMetaObject::invokeMethod(&discovery, &ServerDiscovery::initSocket);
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
        account.setUrl(url);
        account.setUserId(user);
        account.setPassword(password);
    }

    // The server announced at this address, then the operator's connection
    // switch turned on.
    void connectLink(const QString &host, int port)
    {
        emit discovery.serverAddressChanged(host, port);
        emit viewController.connectToServer();
    }

    ViewController viewController;
    EventAccount account;
    QThread linkThread;
    ScoringServerLink link;
    DocumentEncoder encoder;
    QThread discoveryThread;
    ServerDiscovery discovery;
};

// Everything the link tells the operator, in the order it tells it.
class LinkRecorder : public QObject
{
public:
    explicit LinkRecorder(ScoringServerLink *link)
    {
        connect(link, &ScoringServerLink::connected, this, [this] { events << QStringLiteral("connected()"); });
        connect(link, &ScoringServerLink::disconnected, this, [this] { events << QStringLiteral("disconnected()"); });
        connect(link, &ScoringServerLink::log, this,
                [this](const QString &line) { events << QStringLiteral("log:") + line; });
        connect(link, &ScoringServerLink::logError, this,
                [this](int icon, const QString &title, const QString &content) {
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

// The "data" field of a document post's body, decoded.
inline QByteArray dataField(const QByteArray &body)
{
    for (const QByteArray &field : body.split('&'))
        if (field.startsWith("data="))
            return QByteArray::fromPercentEncoding(QByteArray(field.mid(5)).replace('+', ' '));
    return QByteArray();
}

// The "data" field of a document post as the site received it.
inline QByteArray postedData(const QJsonObject &request)
{
    return dataField(request.value(QStringLiteral("body")).toString().toLatin1());
}

// One document post as the site took it: its update page
// ("/updateranking.php"...) and its "data" field.
struct SitePost
{
    QString page;
    QByteArray data;
};

// The update page of a request path, whatever the publication URL before it.
inline QString updatePage(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')));
}

// The "sequence" member of a posted document; -1 when it has none.
inline int postedSequence(const QByteArray &data)
{
    return QJsonDocument::fromJson(data).object().value(QStringLiteral("sequence")).toInt(-1);
}

// The sequence numbers the simulator sends, in order, over `connections`
// connections of `count` documents each: every connection starts at 1.
inline QVector<int> simulatedStream(int count, int connections = 1)
{
    QVector<int> stream;
    for (int c = 0; c < connections; ++c)
        for (int sequence = 1; sequence <= count; ++sequence)
            stream << sequence;
    return stream;
}

// Empty when `posts` are the documents of `stream`, each once and intact,
// in the stream's order on each page (pages run side by side, so only the
// order within a page is kept); otherwise the first difference.
inline QString streamMismatch(const QVector<SitePost> &posts, const QVector<int> &stream)
{
    for (const int first : {1, 2, 3}) {
        const QString page = simulatedPath(first);
        QVector<int> expected;
        for (const int sequence : stream)
            if (simulatedPath(sequence) == page)
                expected << sequence;
        QVector<QByteArray> got;
        for (const SitePost &post : posts)
            if (post.page == page)
                got << post.data;
        for (int i = 0; i < qMax(expected.size(), got.size()); ++i) {
            if (i == got.size())
                return QStringLiteral("%1: %2 documents of %3, the first missing has sequence %4")
                    .arg(page)
                    .arg(got.size())
                    .arg(expected.size())
                    .arg(expected.at(i));
            if (i == expected.size())
                return QStringLiteral("%1: %2 documents of %3, the first extra has sequence %4")
                    .arg(page)
                    .arg(got.size())
                    .arg(expected.size())
                    .arg(postedSequence(got.at(i)));
            if (got.at(i) != simulatedDocument(expected.at(i)))
                return QStringLiteral("%1: document %2 of %3 has sequence %4 and %5 bytes, expected sequence %6 and %7 "
                                      "bytes, intact")
                    .arg(page)
                    .arg(i + 1)
                    .arg(expected.size())
                    .arg(postedSequence(got.at(i)))
                    .arg(got.at(i).size())
                    .arg(expected.at(i))
                    .arg(simulatedDocument(expected.at(i)).size());
        }
    }
    return QString();
}

// The answers the publisher's HTTP client got to document posts, by update
// page. Connected after the publisher, so an answer counted here has been
// handled by it.
class PageAnswers : public QObject
{
public:
    explicit PageAnswers(HttpClient *client)
    {
        connect(client, &HttpClient::finished, this, [this](quint64, const HttpResult &result) {
            const QString page = updatePage(result.url.path());
            if (result.status >= 200 && result.status < 300) {
                ++accepted[page];
            } else {
                ++failed[page];
                failures << QStringLiteral("%1 %2").arg(result.status).arg(result.errorText);
            }
        });
    }
    // The fewest failures of the three update pages.
    int failedOnEachPage() const
    {
        int fewest = INT_MAX;
        for (const int first : {1, 2, 3})
            fewest = qMin(fewest, failed.value(simulatedPath(first)));
        return fewest;
    }
    int acceptedCount() const
    {
        int total = 0;
        for (const int n : accepted)
            total += n;
        return total;
    }
    QMap<QString, int> failed;
    QMap<QString, int> accepted;
    // "<status> <error text>" of each failed post, in order.
    QStringList failures;
};

#ifdef Q_OS_WIN
// Resident memory of this process (its working set), in KB.
inline qint64 residentKb()
{
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    return qint64(counters.WorkingSetSize / 1024);
}

// Windows keeps the peak of the working set from the process's start and
// has no way to start it again: the highest working set sampled since the
// last reset stands for it, a sample every few milliseconds while the test
// waits.
class ResidentSampler : public QObject
{
public:
    static ResidentSampler &instance()
    {
        // Ends with the application, its timer with it.
        static ResidentSampler *const sampler = new ResidentSampler(QCoreApplication::instance());
        return *sampler;
    }
    void reset()
    {
        m_peak = residentKb();
        m_timer.start();
    }
    qint64 peak()
    {
        sample();
        return m_peak;
    }

private:
    explicit ResidentSampler(QObject *parent)
        : QObject(parent)
    {
        m_timer.setInterval(2);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &ResidentSampler::sample);
    }
    void sample() { m_peak = qMax(m_peak, residentKb()); }

    QTimer m_timer;
    qint64 m_peak = -1;
};

// The peak of resident memory since the last reset, in KB.
inline qint64 peakResidentKb()
{
    return ResidentSampler::instance().peak();
}

// Makes the peak start again from the present resident size.
inline bool resetPeakResident()
{
    ResidentSampler::instance().reset();
    return true;
}
#else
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
#endif
