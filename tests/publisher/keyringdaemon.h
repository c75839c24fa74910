#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStringList>

inline bool secretServiceOnTheBus()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
}

// A keyring daemon of the test's own, on the test's bus and in its private
// data folder (so its keyrings last from one start to the next); unlocked at
// start when given the keyring's password.
class KeyringDaemon
{
public:
    explicit KeyringDaemon(const QByteArray &unlockWith = QByteArray())
    {
        QStringList args {QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
        if (!unlockWith.isNull())
            args << QStringLiteral("--unlock");
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("gnome-keyring-daemon"), args);
        if (m_process.waitForStarted(5000) && !unlockWith.isNull())
            m_process.write(unlockWith);
        m_process.closeWriteChannel();
    }
    ~KeyringDaemon()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};
