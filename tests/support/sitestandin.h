#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The results-site stand-in of tools/, on a free port of loopback, for the
// length of one test.
class SiteStandin
{
public:
    SiteStandin(const QString &user, const QString &password, const QStringList &options = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(PYTHON3),
                        QStringList {QStringLiteral(SITE_STANDIN), QStringLiteral("--port=0"),
                                     QStringLiteral("--user=") + user, QStringLiteral("--password=") + password,
                                     QStringLiteral("--log=") + logPath(), QStringLiteral("--quiet")}
                            + options);
        if (!m_process.waitForStarted(5000))
            return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(5000)) { }
        m_port = m_process.readLine().trimmed().toInt();
    }

    ~SiteStandin()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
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

    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};
