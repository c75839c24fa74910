#pragma once

#include "publish/eventaccount.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QStringList>

// What the operator would see of the publisher, in the order it happened:
// "log:<line>", "popup:<icon>|<title>|<content>", "status:<linkStatus>".
class AccountRecorder : public QObject
{
public:
    explicit AccountRecorder(EventAccount *cloud)
    {
        connect(cloud, &EventAccount::log, this,
                [this](const QString &line) { events << QStringLiteral("log:") + line; });
        connect(cloud, &EventAccount::logError, this, [this](int icon, const QString &title, const QString &content) {
            events << QStringLiteral("popup:%1|%2|%3").arg(QString::number(icon), title, content);
        });
        connect(cloud, &EventAccount::linkStatusChanged, this,
                [this](int status) { events << QStringLiteral("status:") + QString::number(status); });
    }
    QStringList events;
};

// Every message of the process while it lives, as the console would get it.
class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        s_self = this;
        m_previous = qInstallMessageHandler(handler);
    }
    ~ConsoleCapture()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (s_self) {
            QMutexLocker lock(&s_self->m_mutex);
            s_self->m_lines << text;
        }
        // Still shown, so that a failing run can be read.
        if (s_self && s_self->m_previous)
            s_self->m_previous(type, context, text);
    }
    static inline ConsoleCapture *s_self = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

inline void useTestSettingsIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("MERLOX"));
    QCoreApplication::setApplicationName(QStringLiteral("MERLOXCloud_qe"));
}

// Every file of the test's private home, configuration, data and runtime
// folders that holds the text.
inline QStringList filesHolding(const QByteArray &text)
{
    QStringList found;
    QDirIterator it(QString::fromLocal8Bit(qgetenv("MERLOX_TEST_SANDBOX")), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            found << file.fileName();
    }
    return found;
}
