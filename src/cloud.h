#pragma once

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

public slots:
    void postJsonDoc(QJsonDocument jsonDoc);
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
};
