#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// The results-site stand-in of tools/, on a free port of loopback, for the
// length of one test.
class SiteStandin
{
public:
    SiteStandin(const QString &user, const QString &password, const QStringList &options = {})
    {
        const QStringList arguments
            = QStringList {QStringLiteral(SITE_STANDIN), QStringLiteral("--port=0"), QStringLiteral("--user=") + user,
                           QStringLiteral("--password=") + password, QStringLiteral("--quiet")}
            + options;
#ifdef Q_OS_WIN
        startUnderWine(arguments);
#else
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(PYTHON3), arguments + QStringList {QStringLiteral("--log=") + logPath()});
        if (!m_process.waitForStarted(5000))
            return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(5000)) { }
        m_port = m_process.readLine().trimmed().toInt();
#endif
    }

    ~SiteStandin()
    {
#ifdef Q_OS_WIN
        // The stand-in sees its marker gone and ends by itself; its port is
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

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    QString url(const QString &prefix = QStringLiteral("/merlox")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(prefix);
    }

    // One object per request received: request_line, headers ([name, value]
    // pairs in order), body, status.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> entries;
        QFile log(logPath());
        if (!log.open(QIODevice::ReadOnly))
            return entries;
        while (!log.atEnd()) {
            const QByteArray line = log.readLine();
            if (!line.trimmed().isEmpty())
                entries << QJsonDocument::fromJson(line).object();
        }
        return entries;
    }

private:
    QString logPath() const { return m_dir.filePath(QStringLiteral("requests.log")); }

#ifdef Q_OS_WIN
    // Under Wine the stand-in, a Linux program, runs as a Unix process: Wine
    // gives the Windows side no handle to it, puts its standard output on
    // /dev/null and passes paths on as they are written. So it gets Unix
    // paths, writes its port into a file, and ends when its marker file
    // goes, rather than on a signal.
    QString portPath() const { return m_dir.filePath(QStringLiteral("port")); }
    QString markerPath() const { return m_dir.filePath(QStringLiteral("running")); }

    static QString unixPath(const QString &windowsPath)
    {
        using ToUnix = char *(__cdecl *)(const wchar_t *);
        const auto toUnix = reinterpret_cast<ToUnix>(
            reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
        if (!toUnix)
            return QString();
        char *path = toUnix(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(windowsPath).utf16()));
        if (!path)
            return QString();
        const QString result = QString::fromUtf8(path);
        HeapFree(GetProcessHeap(), 0, path);
        return result;
    }

    void startUnderWine(const QStringList &arguments)
    {
        QFile marker(markerPath());
        const QString log = unixPath(logPath());
        const QString markerFile = unixPath(markerPath());
        const QString portFile = unixPath(portPath());
        if (log.isEmpty() || markerFile.isEmpty() || portFile.isEmpty() || !marker.open(QIODevice::WriteOnly))
            return;
        marker.close();
        const QStringList unixArguments {QStringLiteral("--log=") + log, QStringLiteral("--port-file=") + portFile,
                                         QStringLiteral("--stop-when-gone=") + markerFile};
        if (!QProcess::startDetached(QStringLiteral(PYTHON3), arguments + unixArguments))
            return;
        // The file appears whole, once the stand-in listens.
        QFile port(portPath());
        if (QTest::qWaitFor([&] { return port.exists(); }, 10000) && port.open(QIODevice::ReadOnly))
            m_port = port.readAll().trimmed().toInt();
    }
#else
    QProcess m_process;
#endif

    QTemporaryDir m_dir;
    int m_port = 0;
};
