#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStringList>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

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

// Runs this test program again inside a session bus of its own that activates
// nothing (BARE_BUS_CONFIG), so that the credential store is there only while a
// test runs it. Returns only in that second run.
inline void reexecOnBareSessionBus(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("MERLOX_BARE_BUS"))
        return;
    qputenv("MERLOX_BARE_BUS", "1");
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        std::_Exit(1);
    self[length] = '\0';
    std::vector<char *> args {const_cast<char *>("dbus-run-session"),
                              const_cast<char *>("--config-file=" BARE_BUS_CONFIG), const_cast<char *>("--"), self};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("dbus-run-session");
    std::_Exit(1);
}
