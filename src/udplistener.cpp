#include "udplistener.h"

#include <QDebug>
#include <QUdpSocket>

UDPListener::UDPListener() = default;

UDPListener::~UDPListener() = default;

void UDPListener::initSocket()
{
    udpSocket = new QUdpSocket(this);
    if (!udpSocket->bind(5433, QAbstractSocket::DefaultForPlatform)) {
        qDebug("Cannot init udp socket on port 5433");
        if (!udpSocket->bind(5434, QAbstractSocket::DefaultForPlatform)) {
            qDebug("Cannot init udp socket on port 5434");
            return;
        }
    }
    connect(udpSocket, &QUdpSocket::readyRead, this, &UDPListener::readPendingDatagrams);
    qDebug("UDP listener started");
}

void UDPListener::readPendingDatagrams() {}
