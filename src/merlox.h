#pragma once

#include "framecutter.h"

#include <QAbstractSocket>
#include <QJsonDocument>
#include <QObject>
#include <QString>

class QTcpSocket;

// The link to the scoring server: connects on the operator's request, cuts
// the stream into frames and emits each parsed document. Lives in a worker
// thread of its own; every failure ends in the not-connected state and only
// the operator's next request reconnects.
class MERLOX : public QObject
{
    Q_OBJECT

public:
    MERLOX();
    ~MERLOX() override;

    // How long a connection attempt blocks the link's thread, in ms.
    int connectWait() const { return m_connectWait; }
    void setConnectWait(int ms) { m_connectWait = ms; }
    // The bound of the frame being received, in bytes.
    void setMaxFrameSize(qsizetype bytes) { receiveBuffer = FrameCutter(bytes); }

signals:
    void connected();
    void disconnected();
    void jsonDocUpdate(QJsonDocument jsonDoc);
    void log(QString logString);
    void logError(int icon, QString title, QString content);

public slots:
    void onServerAddressChanged(QString host, int port);
    void connectToServer();
    void disconnectFromServer();
    void errorHandler(QAbstractSocket::SocketError);
    void read();

private:
    void parseFrame(const QByteArray &frame);
    void endConnection();

    QTcpSocket *socket = nullptr;
    FrameCutter receiveBuffer;
    bool isConnected = false;
    QString serverHost;
    int serverPort = 0;
    int m_connectWait = 8000;
    bool m_errorReported = false;
};
