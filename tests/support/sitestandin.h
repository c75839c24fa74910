#pragma once

#include "hostscript.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

// The results-site stand-in of tools/, on a free port of loopback, for the
// length of one test.
class SiteStandin
{
public:
    SiteStandin(const QString &user, const QString &password, const QStringList &options = {})
    {
        const QString log = HostScript::hostPath(logPath());
        if (log.isEmpty())
            return;
        m_script = std::make_unique<HostScript>(
            QStringLiteral(SITE_STANDIN),
            QStringList {QStringLiteral("--port=0"), QStringLiteral("--user=") + user,
                         QStringLiteral("--password=") + password, QStringLiteral("--quiet")}
                + options + QStringList {QStringLiteral("--log=") + log});
    }

    bool isRunning() const { return m_script && m_script->isRunning(); }
    int port() const { return m_script ? m_script->port() : 0; }
    QString url(const QString &prefix = QStringLiteral("/merlox")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(prefix);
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
    // Ends before the folder of its log goes.
    std::unique_ptr<HostScript> m_script;
};
