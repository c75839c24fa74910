#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>
#include <utility>

class DocumentBacklog;
class DocumentDelivery;
class HttpClient;
struct HttpResult;

// The requests to the results web site: every scoring document through the
// delivery store, and the operator's show and hide requests. The site's
// answers set the publication indicator and tell the operator.
class Publisher : public QObject
{
    Q_OBJECT

public:
    explicit Publisher(QObject *parent = nullptr);
    ~Publisher() override;

    // Opens the delivery store in `folder`, by default in the program's data
    // folder. The account comes first: what an earlier run left then goes
    // with it instead of asking for one. The documents the site refuses are
    // also written, for support, to the folder "refused" beside it
    // (refusedFolderBeside()).
    void open(const QString &folder = QString());
    static QString defaultQueueFolder();
    // "refused" in the folder that holds `queueFolder`: in the program's
    // data folder, beside the queue and the run logs.
    static QString refusedFolderBeside(const QString &queueFolder);

    HttpClient *httpClient() const { return m_http; }
    DocumentDelivery *delivery() const { return m_delivery; }

    // A StatusCodes::LinkStatus.
    int linkStatus() const;
    // Documents kept in the delivery store that the site has not taken yet.
    int waitingCount() const;

    // The site's address and the account's form fields for the documents;
    // they wait while `complete` is false or while `changing`.
    void setAccount(const QString &url, const QByteArray &accountFields, bool complete, bool changing);

    // The link's documents not yet done with: each one leaves it once it is
    // stored in the delivery store, or at once when it is not posted.
    void setBacklog(std::shared_ptr<DocumentBacklog> backlog);

    // The operator's requests; `url` is the publication URL as typed.
    void requestShow(const QString &url, const QByteArray &body);
    void requestHide(const QString &url, const QByteArray &accountFields);

    // The link's documents, from the link's thread (any thread): they are
    // stored and posted in the publisher's thread, one per turn of its event
    // loop, so that the site's answer to a post, and the next post, wait for
    // at most one document being stored, not for a whole burst of them.
    // The backlog bounds what waits here as it bounds the link's queue.
    void handOver(int page, const QByteArray &encodedData);
    // Stores every document handed over and not stored yet; in the
    // publisher's thread, before it stops.
    void storeHandedOver();

    // Something cannot be sent: the indicator shows the cross, and the
    // operator reads why in the log area and in a popup.
    void refuse(const QString &logText, const QString &title, const QString &content);

signals:
    void log(QString logString);
    // `icon` is a StatusCodes::PopupIcon.
    void logError(int icon, QString title, QString content);
    void linkStatusChanged(int linkStatus);
    void waitingCountChanged(int waitingCount);
    // Documents wait and the account is incomplete; told once per account
    // change.
    void accountNeeded();

public slots:
    void postJsonDoc(QJsonDocument jsonDoc);
    // A document that the link's thread encoded already (DocumentEncoder).
    void postEncoded(int page, const QByteArray &encodedData);

private:
    struct EventRequest
    {
        QString url;
        QString path;
        QByteArray body;
    };

    void post(const QString &url, const QString &path, const QByteArray &body);
    void send(const EventRequest &request);
    void replyFinished(quint64 id, const HttpResult &result);
    void setLinkStatus(int status);
    void documentDone();
    void storeNextHandedOver();
    // The oldest document handed over, under m_handedOverMutex.
    bool takeHandedOver(std::pair<int, QByteArray> *document);

    HttpClient *m_http;
    DocumentDelivery *m_delivery;
    // The show or hide request in flight; the documents' are the
    // delivery's. One at a time, so that the site ends as the operator's
    // last click asked, whichever connection answers first.
    QSet<quint64> m_requests;
    QQueue<EventRequest> m_pendingRequests;
    int m_linkStatus;
    std::shared_ptr<DocumentBacklog> m_backlog;

    QMutex m_handedOverMutex;
    std::deque<std::pair<int, QByteArray>> m_handedOver;
    // A call to storeNextHandedOver() is queued.
    bool m_handedOverPosted = false;
};
