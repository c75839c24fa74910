#include "viewcontroller.h"

#include <QDebug>

ViewController::ViewController(QObject *parent)
    : QObject(parent)
{
}

ViewController::~ViewController() = default;

QString ViewController::merloxHost() const
{
    return m_merloxHost;
}

int ViewController::merloxPort() const
{
    return m_merloxPort;
}

void ViewController::onServerAddressChanged(QString host, int port)
{
    qDebug("processServerAddressChanged");
    m_merloxHost = host;
    m_merloxPort = port;
    // Both notifications on every call, host first: the view recomputes its
    // server-found state from the pair.
    emit merloxHostChanged(m_merloxHost);
    emit merloxPortChanged(m_merloxPort);
}
