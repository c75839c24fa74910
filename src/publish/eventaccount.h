#pragma once

#include "credentialkeeper.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>

class Publisher;
class ReportBatch;
class QThread;

// The event and the results site's account as the operator sets them in the
// window: kept in the settings, the password in the credential store. It is
// what the interface documents know as `cloud`: it sends the operator's show
// and hide requests through its publisher, and relays the publisher's
// messages, indicator and waiting count so that the window and the log hear
// one side about the site.
class EventAccount : public QObject
{
    Q_OBJECT
    // The publisher's StatusCodes::LinkStatus.
    Q_PROPERTY(int linkStatus READ linkStatus NOTIFY linkStatusChanged)
    Q_PROPERTY(QStringList timeChooserList READ timeChooserList CONSTANT)
    Q_PROPERTY(int timeChooserIndex READ timeChooserIndex NOTIFY timeChooserIndexChanged)
    Q_PROPERTY(QDate eventDate READ eventDate NOTIFY eventDateChanged)
    Q_PROPERTY(QString url READ url NOTIFY urlChanged)
    Q_PROPERTY(QString userId READ userId NOTIFY userIdChanged)
    Q_PROPERTY(QString password READ password NOTIFY passwordChanged)
    Q_PROPERTY(QString eventName READ eventName NOTIFY eventNameChanged)
    // The publisher's: documents kept in the delivery store that the site
    // has not taken yet.
    Q_PROPERTY(int waitingCount READ waitingCount NOTIFY waitingCountChanged)
    // The credential store has yet to answer: the start-up read, a typed
    // password being stored, or an earlier run's clear copy being moved in.
    Q_PROPERTY(bool credentialStoreBusy READ credentialStoreBusy NOTIFY credentialStoreBusyChanged)

public:
    // The publisher's delivery store lives in `queueFolder`, by default in
    // the program's data folder.
    explicit EventAccount(const QString &queueFolder = QString(), QObject *parent = nullptr);
    ~EventAccount() override;

    Publisher *publisher() const { return m_publisher; }

    // Moves the publisher to `thread`, where it is destroyed when the thread
    // finishes. The window then never holds back a post or an answer, and
    // the publisher's work never holds back the window. What the publisher
    // tells then comes in batches (ReportBatcher).
    // Without it, the publisher works in this object's thread.
    void runPublisherIn(QThread *thread);

    int linkStatus() const;
    QStringList timeChooserList() const;
    int timeChooserIndex() const;
    QDate eventDate() const;
    QString url() const;
    QString userId() const;
    QString password() const;
    QString eventName() const;
    int waitingCount() const;
    bool credentialStoreBusy() const;

    // Documents wait for the credential store while it stores a typed
    // password, and at start while it has not told the kept one, but no
    // longer than this: a keyring that asks the desktop to unlock it may
    // never answer. They wait again once the store answers again.
    static constexpr int DefaultCredentialStoreWaitMs = CredentialKeeper::DefaultWaitMs;
    void setCredentialStoreWait(int ms);

    // For the interface's PDF upload page: the same form serializer as the
    // request bodies, and the fixed default publication URL.
    Q_INVOKABLE QString formEncoded(const QString &value) const;
    Q_INVOKABLE QString defaultPublicationUrl() const;

signals:
    // Every status line of the account and of its publisher.
    void log(QString logString);
    // The same line, with the local time at which it was told: in the
    // publisher's thread for the publisher's lines.
    void logAt(QTime stamp, QString logString);
    void logError(int icon, QString title, QString content);
    void linkStatusChanged(int linkStatus);
    void timeChooserIndexChanged(int timeChooserIndex);
    void eventDateChanged(QDate eventDate);
    void urlChanged(QString url);
    void userIdChanged(QString userId);
    void passwordChanged(QString password);
    void eventNameChanged(QString eventName);
    void waitingCountChanged(int waitingCount);
    void credentialStoreBusyChanged(bool busy);

public slots:
    void setTimeChooserIndex(int index);
    void setEventDate(QDate date);
    void setUserId(QString userId);
    void setPassword(QString password);
    void setUrl(QString url);
    void setEventName(QString eventName);
    void publish();
    void hide();

private:
    bool accountIsComplete();
    bool accountIsSet() const;
    void accountChanged();
    QByteArray accountFields() const;

    void toPublisher(std::function<void(Publisher *)> call);
    void tell(const QTime &stamp, const QString &line);
    void tell(const QString &line);
    void publisherLinkStatus(int linkStatus);
    void publisherWaitingCount(int waitingCount);
    // What the publisher told in one turn of its thread, in its order.
    void replay(const ReportBatch &batch);
    void refuse(const QString &logText, const QString &title, const QString &content);

    Publisher *m_publisher;
    // The publisher's thread owns it.
    bool m_publisherMoved = false;
    // The publisher's indicator and waiting count as it last told them.
    int m_linkStatus = 0;
    int m_waitingCount = 0;
    QStringList m_timeChooserList;
    int m_timeChooserIndex;
    QDate m_eventDate;
    QString m_url;
    QString m_userId;
    QString m_eventName;
    // The password, and whether documents wait for it.
    CredentialKeeper *m_credentials;
};
