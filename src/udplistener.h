#pragma once

#include <QObject>
#include <QString>

class QUdpSocket;

// Learns the scoring server's host and TCP port from its UDP announcements.
class UDPListener : public QObject
{
    Q_OBJECT

public:
    UDPListener();
    ~UDPListener() override;

signals:
    void serverAddressChanged(QString host, int port);

public slots:
    void initSocket();

private slots:
    void readPendingDatagrams();

private:
    QUdpSocket *udpSocket = nullptr;
    QString lastHost;
    int lastPort = 0;
};
