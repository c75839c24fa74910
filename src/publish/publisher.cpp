#include "publisher.h"

#include "common/documentbacklog.h"
#include "delivery/documentdelivery.h"
#include "documentencoder.h"
#include "formencoding.h"
#include "transport/httpclient.h"
#include "publicationform.h"
#include "common/statuscodes.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QUrl>

#include <utility>

using StatusCodes::LinkStatus;
using StatusCodes::PopupIcon;

Publisher::Publisher(QObject *parent)
    : QObject(parent)
{
    m_linkStatus = int(LinkStatus::Failed);

    m_http = new HttpClient(this);
    connect(m_http, &HttpClient::finished, this, &Publisher::replyFinished);
    m_delivery = new DocumentDelivery(m_http, this);
    connect(m_delivery, &DocumentDelivery::log, this, &Publisher::log);
    connect(m_delivery, &DocumentDelivery::logError, this, &Publisher::logError);
    connect(m_delivery, &DocumentDelivery::linkStatusReported, this, &Publisher::setLinkStatus);
    connect(m_delivery, &DocumentDelivery::waitingCountChanged, this, &Publisher::waitingCountChanged);
    connect(m_delivery, &DocumentDelivery::accountNeeded, this, &Publisher::accountNeeded);
}

Publisher::~Publisher() = default;

void Publisher::open(const QString &folder)
{
    const QString queue = folder.isEmpty() ? defaultQueueFolder() : folder;
    m_delivery->open(queue, refusedFolderBeside(queue));
}

QString Publisher::refusedFolderBeside(const QString &queueFolder)
{
    return QFileInfo(QDir::cleanPath(queueFolder)).absolutePath() + QStringLiteral("/refused");
}

QString Publisher::defaultQueueFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/queue");
}

int Publisher::linkStatus() const
{
    return m_linkStatus;
}

int Publisher::waitingCount() const
{
    return m_delivery->waitingCount();
}

void Publisher::setAccount(const QString &url, const QByteArray &accountFields, bool complete, bool changing)
{
    m_delivery->setAccount(url, accountFields, complete, changing);
}

void Publisher::setBacklog(std::shared_ptr<DocumentBacklog> backlog)
{
    m_backlog = std::move(backlog);
}

void Publisher::refuse(const QString &logText, const QString &title, const QString &content)
{
    m_linkStatus = int(LinkStatus::Failed);
    emit linkStatusChanged(m_linkStatus);
    emit log(logText);
    emit logError(int(PopupIcon::Error), title, content);
}

void Publisher::setLinkStatus(int status)
{
    m_linkStatus = status;
    emit linkStatusChanged(status);
}

void Publisher::documentDone()
{
    if (m_backlog)
        m_backlog->remove();
}

void Publisher::post(const QString &url, const QString &path, const QByteArray &body)
{
    const EventRequest request {url, path, body};
    if (m_requests.isEmpty())
        send(request);
    else
        m_pendingRequests.enqueue(request);
}

void Publisher::send(const EventRequest &request)
{
    // Joined as written: the operator's URL decides about slashes.
    m_requests.insert(m_http->post(QUrl(request.url + request.path, QUrl::TolerantMode),
                                   QByteArrayLiteral("application/x-www-form-urlencoded"), request.body));
}

void Publisher::requestShow(const QString &url, const QByteArray &body)
{
    post(url, QStringLiteral("/show.php"), body);
    emit log(QStringLiteral("Demande au site web MERLOX: Afficher évènement..."));
}

void Publisher::requestHide(const QString &url, const QByteArray &accountFields)
{
    post(url, QStringLiteral("/hide.php"), accountFields);
    emit log(QStringLiteral("Demande au site web MERLOX: Cacher évènement..."));
}

void Publisher::postJsonDoc(QJsonDocument jsonDoc)
{
    const EncodedDocument document = encodeDocument(jsonDoc);
    postEncoded(document.page, document.encodedData);
}

void Publisher::postEncoded(int page, const QByteArray &encodedData)
{
    // Stored with the account left out: the account is the one of the
    // moment the document goes, and never lies on the disk.
    if (page >= 0 && page < DeliveryStore::PageCount)
        m_delivery->deliver(DeliveryStore::Page(page), encodedData);
    // The store holds it now (or it is not posted at all): the link may
    // read on.
    documentDone();
}

void Publisher::handOver(int page, const QByteArray &encodedData)
{
    QMutexLocker lock(&m_handedOverMutex);
    m_handedOver.emplace_back(page, encodedData);
    if (std::exchange(m_handedOverPosted, true))
        return;
    QMetaObject::invokeMethod(this, &Publisher::storeNextHandedOver, Qt::QueuedConnection);
}

bool Publisher::takeHandedOver(std::pair<int, QByteArray> *document)
{
    if (m_handedOver.empty())
        return false;
    *document = std::move(m_handedOver.front());
    m_handedOver.pop_front();
    return true;
}

void Publisher::storeNextHandedOver()
{
    std::pair<int, QByteArray> document;
    {
        QMutexLocker lock(&m_handedOverMutex);
        const bool taken = takeHandedOver(&document);
        // The next one on the next turn: the calls queued during this one,
        // and the sockets that became ready, come first.
        m_handedOverPosted = !m_handedOver.empty();
        if (m_handedOverPosted)
            QMetaObject::invokeMethod(this, &Publisher::storeNextHandedOver, Qt::QueuedConnection);
        if (!taken)
            return;
    }
    postEncoded(document.first, document.second);
}

void Publisher::storeHandedOver()
{
    for (;;) {
        std::pair<int, QByteArray> document;
        {
            QMutexLocker lock(&m_handedOverMutex);
            if (!takeHandedOver(&document))
                return;
        }
        postEncoded(document.first, document.second);
    }
}

void Publisher::replyFinished(quint64 id, const HttpResult &result)
{
    if (!m_requests.remove(id))
        return;
    if (!m_pendingRequests.isEmpty())
        send(m_pendingRequests.dequeue());
    qDebug().noquote() << QString::fromUtf8(result.body);
    qDebug().noquote() << QStringLiteral("Return code: %1").arg(result.status);
    const QVector<ReplyEvent> events
        = replyEvents(result.status, QString::fromUtf8(result.body), result.url.toDisplayString(), result.errorText);
    for (const ReplyEvent &e : events) {
        switch (e.kind) {
        case ReplyEvent::Line:
            emit log(e.text);
            break;
        case ReplyEvent::LinkStatus:
            // While documents wait, the tick would tell the operator
            // otherwise.
            if (e.value != int(LinkStatus::Published) || !m_delivery->isHolding())
                setLinkStatus(e.value);
            break;
        case ReplyEvent::Popup:
            emit logError(e.value, e.title, e.text);
            break;
        }
    }
}
