#pragma once

#include "dropreport.h"
#include "framecutter.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class DocumentBacklog;
class QTcpSocket;
class QTimer;

// The link to the scoring server: connects on the operator's request, cuts
// the stream into frames and emits each parsed document. Lives in a worker
// thread of its own; every failure ends in the not-connected state and only
// the operator's next request reconnects.
//
// A connection attempt never blocks the thread, so that the thread can end
// at once when the program closes; it lasts until the socket connects or
// fails, or until connectWait() is over. Requests that come meanwhile
// (connect, disconnect, a new address) take effect once it has ended, in the
// order they came. When the thread ends during an attempt, the attempt is
// dropped without a word.
class ScoringServerLink : public QObject
{
    Q_OBJECT

public:
    explicit ScoringServerLink(QObject *parent = nullptr);
    ~ScoringServerLink() override;

    // How long a connection attempt may last, in ms.
    int connectWait() const { return m_connectWait; }
    void setConnectWait(int ms) { m_connectWait = ms; }
    // The bound of the frame being received, in bytes.
    void setMaxFrameSize(qsizetype bytes) { receiveBuffer = FrameCutter(bytes); }
    // The documents handed on and not yet done with. While it is full the
    // link leaves the stream in the socket; without one it never waits.
    void setBacklog(std::shared_ptr<DocumentBacklog> backlog);

    // What the socket may hold for the link beyond the kernel's buffers:
    // past it, the server is slowed down by TCP instead.
    static constexpr qint64 ReadBufferSize = 256 * 1024;

signals:
    void connected();
    void disconnected();
    void jsonDocUpdate(QJsonDocument jsonDoc);
    void log(QString logString);
    // `icon` is a StatusCodes::PopupIcon.
    void logError(int icon, QString title, QString content);

public slots:
    void onServerAddressChanged(QString host, int port);
    void connectToServer();
    void disconnectFromServer();

private:
    // Only the socket calls these.
    void errorHandler(QAbstractSocket::SocketError);
    void read();
    // Keeps a request for the end of the attempt in progress; false when
    // there is none.
    bool deferredWhileConnecting(std::function<void()> request);
    void attemptSucceeded();
    void attemptTimedOut();
    void attemptFailed();
    void runDeferred();
    void threadFinished();
    void socketFailed(const QString &description);
    // The backlog has room again.
    void resumeReading();
    // Lets go of the documents the publisher is done with.
    void forgetDoneDocuments();
    // Cuts one block of what the socket holds; false when nothing was read.
    bool takeBlock();
    void parseFrame(const QByteArray &frame);
    void endConnection();
    // A frame could not be used: the operator hears of it, at a bounded rate.
    void frameDropped(bool oversized);
    void tellDrops();

    // Null once the socket of the last connection has gone.
    QPointer<QTcpSocket> socket;
    FrameCutter receiveBuffer;
    bool isConnected = false;
    QString serverHost;
    int serverPort = 0;
    int m_connectWait = 8000;
    bool m_connecting = false;
    QTimer *m_attemptTimer;
    std::deque<std::function<void()>> m_deferred;
    DropReport m_drops;
    QElapsedTimer m_clock;
    QTimer *m_dropTimer;
    std::shared_ptr<DocumentBacklog> m_backlog;
    // The documents handed on, oldest first, held until the publisher is
    // done with them so that the last reference goes in this thread: each
    // document's memory then returns to the allocator of the thread that
    // took it, which reuses it for the next one without taking a lock.
    // Freed from the publisher's thread, the same memory made the two
    // threads contend for the allocator's lock on every document.
    std::deque<QJsonDocument> m_handedOn;
};
