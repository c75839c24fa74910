#include "serverdiscovery.h"

#include "announcement.h"

#include <QDebug>
#include <QUdpSocket>

ServerDiscovery::ServerDiscovery(QObject *parent)
    : QObject(parent)
{
}

ServerDiscovery::~ServerDiscovery() = default;

void ServerDiscovery::initSocket()
{
    udpSocket = new QUdpSocket(this);
    if (!udpSocket->bind(5433, QAbstractSocket::DefaultForPlatform)) {
        qDebug("Cannot init udp socket on port 5433");
        if (!udpSocket->bind(5434, QAbstractSocket::DefaultForPlatform)) {
            qDebug("Cannot init udp socket on port 5434");
            // Without this line the operator would only see the server as not
            // found, and look for the fault on the server's side.
            emit log(QStringLiteral("Impossible d'écouter les annonces de MERLOX: les ports UDP 5433 et 5434 sont "
                                    "déjà utilisés par un autre programme."));
            return;
        }
    }
    connect(udpSocket, &QUdpSocket::readyRead, this, &ServerDiscovery::readPendingDatagrams);
    qDebug("UDP listener started");
}

void ServerDiscovery::readPendingDatagrams()
{
    while (udpSocket->hasPendingDatagrams()) {
        QByteArray datagram(int(qMax<qint64>(udpSocket->pendingDatagramSize(), 0)), Qt::Uninitialized);
        const qint64 size = udpSocket->readDatagram(datagram.data(), datagram.size());
        datagram.resize(int(qMax<qint64>(size, 0)));
        Announcement announcement;
        // A malformed announcement ends the pass; the datagrams behind it
        // wait for the socket's next notification.
        if (!parseAnnouncement(datagram, &announcement))
            return;
        const bool silent = m_sinceLast.isValid() && m_sinceLast.elapsed() >= m_silenceMs;
        m_sinceLast.start();
        if (announcement.host != lastHost || announcement.port != lastPort) {
            lastHost = announcement.host;
            lastPort = announcement.port;
            emit serverAddressChanged(lastHost, lastPort);
        } else if (silent) {
            emit serverAnnouncedAgain(lastHost, lastPort);
        }
    }
}
