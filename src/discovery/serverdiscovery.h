#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QUdpSocket;

// Learns the scoring server's host and TCP port from its UDP announcements.
class ServerDiscovery : public QObject
{
    Q_OBJECT

public:
    explicit ServerDiscovery(QObject *parent = nullptr);
    ~ServerDiscovery() override;

    // How long the server must have been silent for its next announcement
    // of the same address to count as a return, in ms.
    static constexpr int DefaultSilenceMs = 3000;
    void setSilence(int ms) { m_silenceMs = ms; }

signals:
    void serverAddressChanged(QString host, int port);
    // The server announced the address it announced last, after a silence
    // of at least the set length: it has likely been restarted.
    void serverAnnouncedAgain(QString host, int port);
    // A status line for the operator's log area.
    void log(QString logString);

public slots:
    // Binds the socket; called in the discovery's own thread, since a socket
    // notifies the thread that made it.
    void initSocket();

private slots:
    void readPendingDatagrams();

private:
    QUdpSocket *udpSocket = nullptr;
    QString lastHost;
    // ("", 0) is what the receivers hold before any report, so an
    // announcement of an empty host and port 0 is no news.
    int lastPort = 0;
    int m_silenceMs = DefaultSilenceMs;
    // Since the last well-formed announcement; invalid before the first.
    QElapsedTimer m_sinceLast;
};
