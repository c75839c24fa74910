#pragma once

#include "dropreport.h"
#include "framecutter.h"
#include "reconnectbackoff.h"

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

// The link to the scoring server: cuts the stream into frames and emits each
// parsed document. Lives in a worker thread of its own.
//
// connectToServer() and disconnectFromServer() carry the operator's switch.
// While it is on the link keeps itself connected: after a drop or a failed
// attempt it tries again after a wait that grows from 1 s to 30 s
// (ReconnectBackoff), and at once when the scoring server is announced at a
// new address or again after a silence. The operator hears of an outage
// once: its first failure is told as always, the attempts after it only on
// the console, and the return with how long the link was down. Turning the
// switch off ends the connection, the attempt in progress and the waiting.
//
// A connection attempt never blocks the thread, so that the thread can end
// at once when the program closes; it lasts until the socket connects or
// fails, or until connectWait() is over. A new address that comes meanwhile
// takes effect once it has ended. When the thread ends during an attempt,
// the attempt is dropped without a word.
class ScoringServerLink : public QObject
{
    Q_OBJECT

public:
    explicit ScoringServerLink(QObject *parent = nullptr);
    ~ScoringServerLink() override;

    // How long a connection attempt may last, in ms.
    int connectWait() const { return m_connectWait; }
    void setConnectWait(int ms) { m_connectWait = ms; }
    // The first wait before trying again after a drop, in ms; the longest
    // is 30 times as long. Tests shorten it.
    void setRetryBase(int ms) { m_backoff = ReconnectBackoff(ms); }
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
    // The same document as the JSON library's compact text, and its root's
    // "dataType" (empty when absent or not a string). Emitted for every
    // document when connected; the text is read straight from the frame
    // (compactTextFromFrame) unless jsonDocUpdate() is connected too or the
    // frame needs the library.
    void documentReceived(const QByteArray &compactJson, const QString &dataType);
    void log(QString logString);
    // `icon` is a StatusCodes::PopupIcon.
    void logError(int icon, QString title, QString content);

public slots:
    void onServerAddressChanged(QString host, int port);
    // The scoring server announced itself again, at the same address, after
    // a silence: it has likely been restarted.
    void onServerAnnouncedAgain(QString host, int port);
    // The operator's switch turned on: connect, and stay connected.
    void connectToServer();
    // The operator's switch turned off.
    void disconnectFromServer();

private:
    // Only the socket calls these.
    void errorHandler(QAbstractSocket::SocketError);
    void read();
    // Keeps a request for the end of the attempt in progress; false when
    // there is none.
    bool deferredWhileConnecting(std::function<void()> request);
    // Opens a connection to the last announced address.
    void startAttempt();
    void attemptSucceeded();
    void attemptTimedOut();
    void attemptFailed(bool quiet);
    void abandonAttempt();
    // The socket ended the connection without an error.
    void connectionClosed();
    // Ends a live connection with the disconnection messages.
    void closeConnection();
    // The link is down while the switch is on: the outage begins, if it has
    // not yet, and the next attempt is set.
    void linkDown();
    void tryAgainNow();
    // Whether the outage in progress has been told already: its attempts
    // then write to the console only.
    bool outageTold() const { return m_downSince >= 0; }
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
    // Hands on every document that the socket holds, backlog or not.
    void drain();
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
    bool m_wanted = false;
    ReconnectBackoff m_backoff;
    QTimer *m_retryTimer;
    // When the outage in progress began, on m_clock; -1 while there is none.
    qint64 m_downSince = -1;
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
