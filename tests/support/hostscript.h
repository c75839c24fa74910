#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
// Not windows.h, which brings the old socket header that a test's own
// winsock2.h, included before or after this one, clashes with.
#include <windef.h>
// After windef.h, whose types it takes.
#include <winbase.h>
#endif

// A Python program of the host (the site stand-in, the TLS relay) that
// listens on a free port of loopback, for as long as this object lives. The
// program takes --port-file and --stop-when-gone besides its own arguments,
// and prints its port as the first line of its output.
class HostScript
{
public:
    HostScript(const QString &script, const QStringList &arguments)
    {
#ifdef Q_OS_WIN
        startUnderWine(QStringList {script} + arguments);
#else
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(PYTHON3), QStringList {script} + arguments);
        if (!m_process.waitForStarted(5000))
            return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(5000)) { }
        m_port = m_process.readLine().trimmed().toInt();
#endif
    }

    ~HostScript()
    {
#ifdef Q_OS_WIN
        // The program sees its marker gone and ends by itself; its port is
        // free again once it has removed the port file.
        if (QFile::remove(markerPath()) && m_port > 0) {
            const bool ended = QTest::qWaitFor([this] { return !QFile::exists(portPath()); }, 10000);
            Q_UNUSED(ended)
        }
#else
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
#endif
    }

    bool isRunning() const
    {
        return m_port > 0;
    }
    int port() const
    {
        return m_port;
    }

    // A file's path as the host's program must be given it: under Wine the
    // Unix path of a Windows one (empty when there is none), elsewhere the
    // same path.
    static QString hostPath(const QString &path)
    {
#ifdef Q_OS_WIN
        using ToUnix = char *(__cdecl *)(const wchar_t *);
        const auto toUnix = reinterpret_cast<ToUnix>(
            reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
        if (!toUnix)
            return QString();
        char *unixPath = toUnix(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()));
        if (!unixPath)
            return QString();
        const QString result = QString::fromUtf8(unixPath);
        HeapFree(GetProcessHeap(), 0, unixPath);
        return result;
#else
        return path;
#endif
    }

private:
    Q_DISABLE_COPY(HostScript)

#ifdef Q_OS_WIN
    // Under Wine the program, a Linux one, runs as a Unix process: Wine gives
    // the Windows side no handle to it, puts its standard output on
    // /dev/null and passes paths on as they are written. So it gets Unix
    // paths, writes its port into a file, and ends when its marker file
    // goes, rather than on a signal.
    QString portPath() const
    {
        return m_dir.filePath(QStringLiteral("port"));
    }
    QString markerPath() const
    {
        return m_dir.filePath(QStringLiteral("running"));
    }

    void startUnderWine(const QStringList &arguments)
    {
        QFile marker(markerPath());
        const QString markerFile = hostPath(markerPath());
        const QString portFile = hostPath(portPath());
        if (markerFile.isEmpty() || portFile.isEmpty() || !marker.open(QIODevice::WriteOnly))
            return;
        marker.close();
        const QStringList unixArguments {QStringLiteral("--port-file=") + portFile,
                                         QStringLiteral("--stop-when-gone=") + markerFile};
        if (!QProcess::startDetached(QStringLiteral(PYTHON3), arguments + unixArguments))
            return;
        // The file appears whole, once the program listens.
        QFile port(portPath());
        if (QTest::qWaitFor([&] { return port.exists(); }, 10000) && port.open(QIODevice::ReadOnly))
            m_port = port.readAll().trimmed().toInt();
    }

    QTemporaryDir m_dir;
#else
    QProcess m_process;
#endif

    int m_port = 0;
};
