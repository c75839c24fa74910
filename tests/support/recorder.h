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
// The workers' threads still log while a test's capture goes: the handler
// takes the capture under the same lock as the capture's end, so that it
// never writes into one that is gone.
class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        QMutexLocker lock(&s_mutex);
        s_self = this;
        s_previous = qInstallMessageHandler(handler);
    }
    ~ConsoleCapture()
    {
        QMutexLocker lock(&s_mutex);
        qInstallMessageHandler(s_previous);
        s_self = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&s_mutex);
        return m_lines;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        QtMessageHandler previous;
        {
            QMutexLocker lock(&s_mutex);
            if (s_self)
                s_self->m_lines << text;
            previous = s_previous;
        }
        // Still shown, so that a failing run can be read.
        if (previous)
            previous(type, context, text);
    }
    static inline QBasicMutex s_mutex;
    static inline ConsoleCapture *s_self = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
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
