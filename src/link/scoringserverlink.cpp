#include "scoringserverlink.h"

#include "common/compactjson.h"
#include "common/compacttext.h"
#include "common/documentbacklog.h"
#include "common/statuscodes.h"

#include <QDebug>
#include <QJsonParseError>
#include <QMetaMethod>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <utility>

ScoringServerLink::ScoringServerLink(QObject *parent)
    : QObject(parent)
    , m_attemptTimer(new QTimer(this))
    , m_dropTimer(new QTimer(this))
{
    m_clock.start();
    m_dropTimer->setSingleShot(true);
    connect(m_dropTimer, &QTimer::timeout, this, &ScoringServerLink::tellDrops);
    m_attemptTimer->setSingleShot(true);
    // Never sooner than the operator was promised.
    m_attemptTimer->setTimerType(Qt::PreciseTimer);
    connect(m_attemptTimer, &QTimer::timeout, this, &ScoringServerLink::attemptTimedOut);
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &ScoringServerLink::startAttempt);
}

ScoringServerLink::~ScoringServerLink()
{
    // The publisher may outlive the link: it must not call a link that has gone.
    if (m_backlog)
        m_backlog->setOnRoom({});
}

void ScoringServerLink::setBacklog(std::shared_ptr<DocumentBacklog> backlog)
{
    if (m_backlog)
        m_backlog->setOnRoom({});
    m_backlog = std::move(backlog);
    if (m_backlog)
        m_backlog->setOnRoom([this] {
            QMetaObject::invokeMethod(
                this, [this] { resumeReading(); }, Qt::QueuedConnection);
        });
}

bool ScoringServerLink::deferredWhileConnecting(std::function<void()> request)
{
    if (!m_connecting)
        return false;
    m_deferred.push_back(std::move(request));
    return true;
}

void ScoringServerLink::runDeferred()
{
    // A request may start another attempt: the rest waits for that one.
    while (!m_connecting && !m_deferred.empty()) {
        const std::function<void()> request = std::move(m_deferred.front());
        m_deferred.pop_front();
        request();
    }
}

void ScoringServerLink::onServerAddressChanged(QString host, int port)
{
    if (deferredWhileConnecting([this, host, port] { onServerAddressChanged(host, port); }))
        return;
    if (!host.isEmpty())
        serverHost = host;
    if (port != 0)
        serverPort = port;
    if (!isConnected) {
        // Down and waiting for the next attempt: the server may be back.
        if (m_wanted)
            tryAgainNow();
        return;
    }
    qDebug("MERLOX host changed while already connected");
    emit log(QStringLiteral("MERLOX a changé d'adresse ou de port. Relancez la connection."));
    emit log(QStringLiteral("Connexion relancée automatiquement à la nouvelle adresse."));
    closeConnection();
    m_downSince = m_clock.elapsed();
    startAttempt();
}

void ScoringServerLink::onServerAnnouncedAgain(QString host, int port)
{
    // An attempt in progress already goes to the server.
    if (!m_wanted || isConnected || m_connecting)
        return;
    if (!host.isEmpty())
        serverHost = host;
    if (port != 0)
        serverPort = port;
    qDebug("MERLOX announced again");
    tryAgainNow();
}

void ScoringServerLink::tryAgainNow()
{
    if (m_connecting || isConnected || serverHost.isEmpty() || serverPort == 0)
        return;
    m_retryTimer->stop();
    startAttempt();
}

void ScoringServerLink::connectToServer()
{
    qDebug("ConnectToServer()");
    m_wanted = true;
    // The attempt in progress goes on.
    if (m_connecting || isConnected)
        return;
    if (serverHost.isEmpty() || serverPort == 0) {
        // The link connects once the server is announced.
        qDebug("Host name or port not set");
        return;
    }
    m_retryTimer->stop();
    startAttempt();
}

void ScoringServerLink::startAttempt()
{
    const QString connecting = QStringLiteral("Connecting to %0:%1").arg(serverHost, QString::number(serverPort));
    qDebug().noquote() << connecting;
    if (!outageTold())
        emit log(connecting);

    // Timers and sockets can only be stopped in their own thread, and the
    // link is destroyed from another one once its thread has ended.
    connect(thread(), &QThread::finished, this, &ScoringServerLink::threadFinished,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));

    socket = new QTcpSocket(this);
    socket->setReadBufferSize(ReadBufferSize);
    // The tail of a frame cut short by the last connection must not spoil
    // the first document of this one.
    receiveBuffer.clear();
    connect(socket, &QAbstractSocket::errorOccurred, this, &ScoringServerLink::errorHandler);
    connect(socket, &QIODevice::readyRead, this, &ScoringServerLink::read);
    connect(socket, &QAbstractSocket::disconnected, this, &ScoringServerLink::connectionClosed);
    connect(socket, &QAbstractSocket::connected, this, &ScoringServerLink::attemptSucceeded);
    // Set before the socket starts: it may connect or fail at once.
    m_connecting = true;
    m_attemptTimer->start(m_connectWait);
    socket->connectToHost(serverHost, quint16(serverPort), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void ScoringServerLink::attemptSucceeded()
{
    if (!m_connecting)
        return;
    m_connecting = false;
    m_attemptTimer->stop();
    isConnected = true;
    m_backoff.reset();
    emit connected();
    emit log(QStringLiteral("Connected"));
    if (outageTold()) {
        emit log(QStringLiteral("Liaison avec MERLOX rétablie après %1 de coupure.")
                     .arg(downtimeText(m_clock.elapsed() - m_downSince)));
        m_downSince = -1;
    }
    runDeferred();
}

void ScoringServerLink::attemptTimedOut()
{
    if (!m_connecting)
        return;
    // The system would try for much longer; the socket says nothing of a
    // wait that runs out, yet the operator is told of it as of any failure.
    socket->disconnect(this);
    socket->abort();
    socketFailed(QAbstractSocket::tr("Socket operation timed out"));
}

void ScoringServerLink::attemptFailed(bool quiet)
{
    m_connecting = false;
    m_attemptTimer->stop();
    qCritical("Cannot connect to MERLOX !");
    if (!quiet) {
        emit disconnected();
        emit logError(int(StatusCodes::PopupIcon::Error), QStringLiteral("Impossible de se connecter"),
                      QStringLiteral("Le serveur MERLOX n'a pas répondu à la demande de connexion."));
        emit log(QStringLiteral("Impossible de se connecter à MERLOX"));
    }
    linkDown();
    runDeferred();
}

void ScoringServerLink::abandonAttempt()
{
    qDebug("Connection attempt abandoned");
    m_connecting = false;
    m_attemptTimer->stop();
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void ScoringServerLink::linkDown()
{
    if (!m_wanted)
        return;
    if (!outageTold()) {
        m_downSince = m_clock.elapsed();
        emit log(QStringLiteral("Reconnexion automatique à MERLOX dès qu'il répondra."));
    }
    const int delay = m_backoff.nextDelay(QRandomGenerator::global()->generateDouble());
    qDebug("Next connection attempt in %d ms", delay);
    m_retryTimer->start(delay);
}

void ScoringServerLink::threadFinished()
{
    // The program is closing: nothing is told any more, and what was asked
    // meanwhile is void.
    m_dropTimer->stop();
    m_retryTimer->stop();
    // What the server sent and the link held back while the publisher was
    // behind is handed on, as at the end of a connection: the publisher
    // stores it before its own thread stops.
    if (isConnected && socket)
        drain();
    if (!m_connecting)
        return;
    m_connecting = false;
    m_attemptTimer->stop();
    m_deferred.clear();
    socket->disconnect(this);
    socket->abort();
}

void ScoringServerLink::disconnectFromServer()
{
    m_wanted = false;
    m_retryTimer->stop();
    m_backoff.reset();
    if (m_connecting) {
        abandonAttempt();
        // A new address that came during the attempt is kept.
        runDeferred();
    }
    if (outageTold()) {
        m_downSince = -1;
        emit log(QStringLiteral("Reconnexion automatique à MERLOX arrêtée."));
    }
    if (isConnected)
        closeConnection();
}

void ScoringServerLink::connectionClosed()
{
    if (!isConnected)
        return;
    closeConnection();
    linkDown();
}

void ScoringServerLink::closeConnection()
{
    qDebug("Disconnecting from server");
    endConnection();
    isConnected = false;
    emit disconnected();
    emit log(QStringLiteral("Déconnecté de MERLOX"));
    socket->deleteLater();
}

void ScoringServerLink::errorHandler(QAbstractSocket::SocketError)
{
    if (!socket)
        return;
    socketFailed(socket->errorString());
}

void ScoringServerLink::socketFailed(const QString &description)
{
    const bool quiet = outageTold();
    qDebug("Handling socket error");
    qDebug().noquote() << description;
    endConnection();
    isConnected = false;
    if (!quiet) {
        emit log(QStringLiteral("Déconnecté du serveur MERLOX. Erreur: %0").arg(description));
        emit logError(int(StatusCodes::PopupIcon::Error), QStringLiteral("Déconnecté du serveur MERLOX"),
                      QStringLiteral("Erreur: %0").arg(description));
        emit disconnected();
    }
    socket->deleteLater();
    if (m_connecting)
        attemptFailed(quiet);
    else
        linkDown();
}

void ScoringServerLink::read()
{
    qDebug("Reading from socket");
    if (!socket || socket->bytesAvailable() <= 0)
        return;
    forgetDoneDocuments();
    do {
        // The rest stays in the socket until the publisher has caught up.
        if (m_backlog && m_backlog->holdIfFull())
            return;
        if (!takeBlock())
            break;
    } while (socket->bytesAvailable() > 0);
}

void ScoringServerLink::forgetDoneDocuments()
{
    if (!m_backlog)
        return;
    // The publisher finishes documents about in the order it got them.
    const qsizetype inBacklog = qMax(0, m_backlog->count());
    while (qsizetype(m_handedOn.size()) > inBacklog)
        m_handedOn.pop_front();
}

void ScoringServerLink::resumeReading()
{
    // The connection may have ended since the backlog filled up.
    if (isConnected)
        read();
}

bool ScoringServerLink::takeBlock()
{
    char block[64 * 1024];
    const qint64 n = socket->read(block, sizeof block);
    if (n <= 0)
        return false;
    receiveBuffer.feed(
        block, n, [this](const QByteArray &frame) { parseFrame(frame); },
        [this](qsizetype) {
            qDebug("Frame dropped: longer than %lld bytes, skipping to its end",
                   static_cast<long long>(receiveBuffer.maxFrameSize()));
            frameDropped(true);
        });
    return true;
}

void ScoringServerLink::parseFrame(const QByteArray &frame)
{
    static const QMetaMethod asTree = QMetaMethod::fromSignal(&ScoringServerLink::jsonDocUpdate);
    static const QMetaMethod asText = QMetaMethod::fromSignal(&ScoringServerLink::documentReceived);
    const bool treeWanted = isSignalConnected(asTree);
    const bool textWanted = isSignalConnected(asText);
    // The program only wants the compact text: most frames give it in one
    // pass over their bytes, without the library's tree.
    if (textWanted && !treeWanted) {
        CompactText text;
        if (compactTextFromFrame(frame, &text)) {
            if (m_backlog)
                m_backlog->add();
            emit documentReceived(text.text, text.dataType);
            return;
        }
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(frame, &error);
    if (doc.isNull()) {
        qDebug().noquote() << QLatin1String("Parsing error: ") + error.errorString() + QLatin1String(" offset: ")
                + QString::number(error.offset);
        frameDropped(false);
        return;
    }
    if (error.error != QJsonParseError::NoError) {
        qDebug().noquote() << QLatin1String("Error while parsing json doc: ") + error.errorString()
                + QLatin1String(" offset:") + QString::number(error.offset);
        frameDropped(false);
        return;
    }
    if (m_backlog) {
        m_backlog->add();
        if (treeWanted)
            m_handedOn.push_back(doc);
    }
    emit jsonDocUpdate(doc);
    if (textWanted)
        emit documentReceived(compactJson(doc), documentDataType(doc));
}

void ScoringServerLink::frameDropped(bool oversized)
{
    const qint64 now = m_clock.elapsed();
    const bool due = oversized ? m_drops.noteOversized(now) : m_drops.noteUnreadable(now);
    if (due)
        tellDrops();
    else if (!m_dropTimer->isActive())
        m_dropTimer->start(int(m_drops.msUntilDue(now)));
}

void ScoringServerLink::tellDrops()
{
    if (m_drops.hasPending())
        emit log(m_drops.take(m_clock.elapsed()));
}

void ScoringServerLink::drain()
{
    // What the server sent before the end was held back only to spare
    // memory: it is handed on as it would have been without the backlog.
    // The socket's buffer bounds it.
    while (socket->bytesAvailable() > 0 && takeBlock()) { }
    forgetDoneDocuments();
}

void ScoringServerLink::endConnection()
{
    drain();
    // Closing a connected socket makes it emit disconnected() at once; cut
    // its signals first so that a connection ends once, with one set of
    // messages and one disconnected().
    socket->disconnect(this);
    socket->close();
}
