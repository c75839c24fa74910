#include "viewcontroller.h"

#include <QDebug>
#include <QSettings>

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

void ViewController::setLinkWanted(bool on)
{
    if (on == m_linkWanted)
        return;
    m_linkWanted = on;
    if (m_keepsLinkSwitch)
        QSettings().setValue(QLatin1String(LinkSwitchKey), on);
    emit linkWantedChanged(on);
    if (on)
        emit connectToServer();
    else
        emit disconnectFromServer();
}

void ViewController::keepLinkSwitch()
{
    m_keepsLinkSwitch = true;
    // A new profile starts with the switch off.
    setLinkWanted(QSettings().value(QLatin1String(LinkSwitchKey), false).toBool());
}
