#pragma once

#include "passwordstore.h"

#include <QDate>
#include <QJsonDocument>
#include <QObject>
#include <QString>
#include <QSet>
#include <QStringList>

#include <memory>

class DocumentBacklog;
class DocumentDelivery;
class HttpClient;
class QTimer;
struct HttpResult;

// The publisher: the event and account model, and the requests to the
// results web site.
class Cloud : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int linkStatus READ linkStatus NOTIFY linkStatusChanged)
    Q_PROPERTY(QStringList timeChooserList READ timeChooserList CONSTANT)
    Q_PROPERTY(int timeChooserIndex READ timeChooserIndex NOTIFY timeChooserIndexChanged)
    Q_PROPERTY(QDate eventDate READ eventDate NOTIFY eventDateChanged)
    Q_PROPERTY(QString url READ url NOTIFY urlChanged)
    Q_PROPERTY(QString userId READ userId NOTIFY userIdChanged)
    Q_PROPERTY(QString password READ password NOTIFY passwordChanged)
    Q_PROPERTY(QString eventName READ eventName NOTIFY eventNameChanged)
    // Documents kept in the delivery queue that the site has not taken yet.
    Q_PROPERTY(int waitingCount READ waitingCount NOTIFY waitingCountChanged)
    // The credential store has yet to answer: the start-up read, a typed
    // password being stored, or an earlier run's clear copy being moved in.
    Q_PROPERTY(bool credentialStoreBusy READ credentialStoreBusy NOTIFY credentialStoreBusyChanged)

public:
    // The delivery queue lives in `queueFolder`, by default in the
    // program's data folder.
    explicit Cloud(const QString &queueFolder = QString());
    ~Cloud() override;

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
    static constexpr int DefaultCredentialStoreWaitMs = 15000;
    void setCredentialStoreWait(int ms);

    HttpClient *httpClient() const { return m_http; }
    DocumentDelivery *delivery() const { return m_delivery; }
    static QString defaultQueueFolder();

    // For the interface's PDF upload page: the same form serializer as the
    // request bodies, and the fixed default publication URL.
    Q_INVOKABLE QString formEncoded(const QString &value) const;
    Q_INVOKABLE QString defaultPublicationUrl() const;

    // The link's documents not yet done with: each one leaves it once it is
    // stored in the delivery queue, or at once when it is not posted.
    void setBacklog(std::shared_ptr<DocumentBacklog> backlog);

signals:
    void log(QString logString);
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
    void postJsonDoc(QJsonDocument jsonDoc);
    // A document that the link's thread encoded already (DocumentEncoder).
    void postEncoded(int page, const QByteArray &encodedData);
    void setTimeChooserIndex(int index);
    void setEventDate(QDate date);
    void setUserId(QString userId);
    void setPassword(QString password);
    void setUrl(QString url);
    void setEventName(QString eventName);
    void publish();
    void hide();

private:
    void readPassword();
    void passwordRead(const PasswordStore::Result &stored);
    void moveLegacyPassword();
    void passwordWritten(const PasswordStore::Result &stored);
    void storeAsked();
    void storeAnswered();
    void storeWaitOver();
    bool passwordOnItsWay() const;
    bool accountIsComplete();
    bool accountIsSet() const;
    void refuse(const QString &logText, const QString &title, const QString &content);
    void post(const QString &path, const QByteArray &body);
    void replyFinished(quint64 id, const HttpResult &result);
    void setLinkStatus(int status);
    void accountChanged();
    void documentDone();
    QByteArray accountFields() const;

    HttpClient *m_http;
    DocumentDelivery *m_delivery;
    // The show and hide requests in flight; the documents' are the
    // delivery's.
    QSet<quint64> m_requests;
    int m_linkStatus;
    QStringList m_timeChooserList;
    int m_timeChooserIndex;
    QDate m_eventDate;
    QString m_url;
    QString m_userId;
    QString m_password;
    QString m_eventName;
    std::shared_ptr<DocumentBacklog> m_backlog;

    // The credential store's side of the password.
    int m_storeQuestions = 0; // asked and not yet answered
    bool m_readPending = false;
    int m_writesPending = 0;
    // Typed by the operator: the start-up read comes too late to count.
    bool m_passwordTyped = false;
    // The clear copy of an earlier run, until the store holds it.
    QString m_legacyPassword;
    QTimer *m_storeWait;
    // The store did not answer in time: documents go on without it.
    bool m_storeWaitOver = false;
    // What the delivery was last told.
    bool m_deliveryWaits = false;
};
