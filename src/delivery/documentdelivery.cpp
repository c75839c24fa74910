#include "documentdelivery.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace {

const QByteArray FormContentType = QByteArrayLiteral("application/x-www-form-urlencoded");

} // namespace

DocumentDelivery::DocumentDelivery(HttpClient *http, QObject *parent)
    : QObject(parent)
    , m_http(http)
{
    connect(m_http, &HttpClient::finished, this, &DocumentDelivery::finished);
    const double scale = qEnvironmentVariable("MERLOX_RETRY_SCALE").toDouble();
    if (scale > 0)
        m_retryScale = scale;
    // Children, so that they move with the delivery to another thread.
    m_store.setParent(this);
    m_refusedFolder.setParent(this);
    connect(&m_refusedFolder, &RefusedFolder::kept, this, [this](const QString &path, bool tell) {
        // After the lines of the refusal: where support finds the document.
        if (tell)
            emit log(
                QStringLiteral("Document refusé enregistré pour le support: %1").arg(QDir::toNativeSeparators(path)));
    });
    for (int page = 0; page < DeliveryStore::PageCount; ++page) {
        QTimer &retry = m_pages[page].retry;
        retry.setParent(this);
        retry.setSingleShot(true);
        connect(&retry, &QTimer::timeout, this, [this, page] {
            // A held page tries again anyway, in case the site was mended on
            // its side.
            m_pages[page].held = false;
            pump(page);
            quietIfIdle();
        });
    }
    // Queued: the store also tells at open(), within the event account's
    // constructor, before anything listens to the account; the operator
    // hears it once the event loop runs, as the previous session's count.
    connect(
        &m_store, &DeliveryStore::dropped, this,
        [this](int count) {
            emit log(
                QStringLiteral("File d'attente pleine: %1 documents parmi les plus anciens abandonnés.").arg(count));
            settleEmptyPages();
            waitingMayHaveChanged();
        },
        Qt::QueuedConnection);
    connect(
        &m_store, &DeliveryStore::storageFailed, this,
        [this](const QString &error) {
            emit log(QStringLiteral("La file d'attente des documents ne peut pas être écrite sur le disque (%1). Les "
                                    "documents sont envoyés sans copie de secours: ceux en attente seront perdus si "
                                    "le programme s'arrête.")
                         .arg(error));
        },
        Qt::QueuedConnection);
    connect(
        &m_store, &DeliveryStore::damaged, this,
        [this](const QString &movedTo, int recovered) {
            emit log(QStringLiteral("La file d'attente des documents était endommagée: mise de côté (%1), %2 "
                                    "document(s) repris dans une nouvelle file.")
                         .arg(movedTo)
                         .arg(recovered));
        },
        Qt::QueuedConnection);
    connect(
        &m_store, &DeliveryStore::storageRestored, this,
        [this] {
            emit log(QStringLiteral("La file d'attente des documents est de nouveau écrite sur le disque."));
            // A file that another copy held may have brought documents; a
            // page that could not read its head may read it now.
            waitingMayHaveChanged();
            for (int page = 0; page < DeliveryStore::PageCount; ++page)
                pump(page);
        },
        Qt::QueuedConnection);
}

DocumentDelivery::~DocumentDelivery()
{
    m_store.close();
}

QString DocumentDelivery::pagePath(Page page)
{
    switch (page) {
    case Page::Ranking:
        return QStringLiteral("/updateranking.php");
    case Page::Position:
        return QStringLiteral("/updatepositions.php");
    case Page::Matches:
        return QStringLiteral("/updatematches.php");
    }
    return QString();
}

void DocumentDelivery::open(const QString &folder, const QString &refusedFolder)
{
    m_pendingFolder = folder;
    m_pendingRefusedFolder = refusedFolder;
    m_openPending = true;
    // Queued: when the delivery has moved to its thread, the call goes with
    // it and runs there.
    QMetaObject::invokeMethod(this, &DocumentDelivery::openPending, Qt::QueuedConnection);
}

void DocumentDelivery::openPending()
{
    if (!std::exchange(m_openPending, false))
        return;
    m_store.open(m_pendingFolder);
    m_refusedFolder.setFolder(m_pendingRefusedFolder);
    if (m_store.totalCount() > 0)
        QTimer::singleShot(0, this, &DocumentDelivery::resumeStored);
}

void DocumentDelivery::resumeStored()
{
    const int stored = int(m_store.totalCount());
    if (stored == 0)
        return;
    emit log(QStringLiteral("%1 document(s) d'une session précédente en attente d'envoi.").arg(stored));
    waitingMayHaveChanged();
    for (int page = 0; page < DeliveryStore::PageCount; ++page)
        pump(page);
}

void DocumentDelivery::setAccount(const QString &url, const QByteArray &accountFields, bool complete, bool changing)
{
    m_url = url;
    m_accountFields = accountFields;
    m_accountComplete = complete;
    m_accountChanging = changing;
    m_accountNeededTold = false;
    // What the operator changed may be what the site refused: held pages
    // try again now, and their failure is told anew if it persists.
    bool resumed = false;
    for (PageState &state : m_pages) {
        if (state.requestId)
            state.accountChangedInFlight = true;
        if (state.held && !state.requestId) {
            state.held = false;
            state.retry.stop();
            resumed = true;
        }
    }
    if (resumed)
        m_outageReport.tellAgain();
    for (int page = 0; page < DeliveryStore::PageCount; ++page)
        pump(page);
}

void DocumentDelivery::deliver(Page page, const QByteArray &encodedData)
{
    openPending();
    m_store.append(page, encodedData);
    waitingMayHaveChanged();
    pump(int(page));
    quietIfIdle();
}

void DocumentDelivery::quietIfIdle()
{
    // The store's upkeep waits while a post is in flight: the answer, and
    // the next post, would wait for it.
    if (std::none_of(m_pages.begin(), m_pages.end(), [](const PageState &s) { return s.requestId != 0; }))
        m_store.quiet();
}

int DocumentDelivery::waitingCount() const
{
    return int(m_store.totalCount());
}

bool DocumentDelivery::isHolding() const
{
    return m_outageReport.inOutage() || ((!m_accountComplete || m_accountChanging) && m_store.totalCount() > 0);
}

void DocumentDelivery::pump(int page)
{
    if (postNext(page))
        emit log(QStringLiteral("Envoi des données sur internet..."));
}

bool DocumentDelivery::postNext(int page, quint64 after)
{
    PageState &state = m_pages[page];
    if (state.requestId || state.retry.isActive() || state.held)
        return false;
    const Page p = Page(page);
    if (!m_store.hasAfter(p, after) || m_accountChanging)
        return false;
    if (!m_accountComplete) {
        if (!m_accountNeededTold) {
            m_accountNeededTold = true;
            emit accountNeeded();
        }
        return false;
    }
    const std::optional<DeliveryStore::Entry> head = m_store.head(p, after);
    if (!head) {
        settleEmptyPages();
        waitingMayHaveChanged();
        // The disk did not give the head back: it is read again later, not
        // given up.
        if (m_store.hasAfter(p, after))
            state.retry.start(qMax(1, int(StoreRetryMs * m_retryScale)));
        return false;
    }
    const bool firstAttempt = state.seq != head->seq;
    state.seq = head->seq;
    state.posted = head->payload;
    QByteArray body;
    body.reserve(m_accountFields.size() + 6 + head->payload.size());
    body.append(m_accountFields).append("&data=", 6).append(head->payload);
    // Joined as written: the operator's URL decides about slashes.
    state.requestId = m_http->post(QUrl(m_url + pagePath(p), QUrl::TolerantMode), FormContentType, body);
    return firstAttempt;
}

void DocumentDelivery::finished(quint64 id, const HttpResult &result)
{
    for (int page = 0; page < DeliveryStore::PageCount; ++page) {
        if (m_pages[page].requestId != id)
            continue;
        m_pages[page].requestId = 0;
        const QByteArray posted = std::exchange(m_pages[page].posted, QByteArray());
        const bool sentWithOldAccount = std::exchange(m_pages[page].accountChangedInFlight, false);
        qDebug().noquote() << QString::fromUtf8(result.body);
        qDebug().noquote() << QStringLiteral("Return code: %1").arg(result.status);
        const ReplyClass kind = classifyReply(result.status);
        if (kind == ReplyClass::Accepted) {
            accepted(page, result);
        } else if (kind == ReplyClass::Hold && sentWithOldAccount) {
            // The operator changed the address or the account while this
            // post was on its way: the refusal is the old account's, so the
            // document goes again at once with the new one, and nothing is
            // told of it.
            qDebug().noquote()
                << QStringLiteral("Answer %1 to a post made with the former account; sent again").arg(result.status);
        } else if (kind == ReplyClass::Refused) {
            refused(page, result, posted);
        } else {
            failed(page, result);
        }
        pump(page);
        quietIfIdle();
        return;
    }
}

void DocumentDelivery::accepted(int page, const HttpResult &result)
{
    PageState &state = m_pages[page];
    const quint64 taken = state.seq;
    const bool wasFailing = state.failing;
    state.failures = 0;
    state.failing = false;
    state.refused = false;
    state.held = false;
    // The page's next document leaves before the removal of this one is
    // committed: between the answer and the next post there is nothing but
    // the post. A crash in between leaves the taken document stored, and it
    // is posted once more at the next start.
    const bool sending = postNext(page, taken);
    m_store.remove(taken);
    // The site takes posts again: pages waiting out a backoff need not wait
    // for the end of their own. Held pages wait for the operator still.
    if (wasFailing) {
        for (int other = 0; other < DeliveryStore::PageCount; ++other) {
            PageState &s = m_pages[other];
            if (other == page || !s.failing || s.held || s.requestId || !s.retry.isActive())
                continue;
            s.retry.stop();
            QMetaObject::invokeMethod(
                this, [this, other] { pump(other); }, Qt::QueuedConnection);
        }
    }

    const bool othersFail = std::any_of(m_pages.begin(), m_pages.end(), [](const PageState &s) { return s.failing; });
    play(m_outageReport.taken(
        replyEvents(result.status, QString::fromUtf8(result.body), result.url.toDisplayString(), result.errorText),
        othersFail, m_store.totalCount() == 0));
    // Told after the answer's lines, as the operator reads them.
    if (sending)
        emit log(QStringLiteral("Envoi des données sur internet..."));
    waitingMayHaveChanged();
}

void DocumentDelivery::refused(int page, const HttpResult &result, const QByteArray &posted)
{
    // The page stays failing until one of its documents is taken, so that
    // the operator hears once of a spell of refusals and then that the site
    // takes documents again.
    PageState &state = m_pages[page];
    state.failures = 0;
    state.failing = true;
    state.refused = true;
    const QVector<ReplyEvent> told = m_outageReport.notTaken(result);
    m_store.setAside(state.seq, result.status, bodyLine(QString::fromUtf8(result.body)));
    play(told);
    // A copy a person can open; the operator hears where with the refusal,
    // once it is written.
    RefusedFile::Document copy;
    copy.at = QDateTime::currentDateTime();
    copy.page = Page(page);
    copy.path = pagePath(Page(page));
    copy.url = result.url.toDisplayString();
    copy.status = result.status;
    copy.answer = result.body;
    copy.data = posted;
    m_refusedFolder.keep(copy, !told.isEmpty());
    qDebug().noquote() << QStringLiteral("Document %1 of %2 refused by the site (%3), set aside")
                              .arg(state.seq)
                              .arg(pagePath(Page(page)))
                              .arg(result.status);
    waitingMayHaveChanged();
}

void DocumentDelivery::failed(int page, const HttpResult &result)
{
    PageState &state = m_pages[page];
    ++state.failures;
    const bool startsFailing = !state.failing;
    state.failing = true;
    state.refused = false;
    const QVector<ReplyEvent> told = m_outageReport.notTaken(result);

    const ReplyClass kind = classifyReply(result.status);
    int wait = HeldRetryMs;
    if (kind == ReplyClass::Retry)
        wait = retryDelayMs(state.failures, int(qMin<qint64>(result.retryAfterSeconds, 3600)),
                            QRandomGenerator::global()->generateDouble(), result.noConnection);
    else
        state.held = true;
    wait = qMax(1, int(wait * m_retryScale));
    state.retry.start(wait);

    play(told);
    qDebug().noquote() << QStringLiteral("Document %1 of %2 not taken (%3), next try in %4 ms%5")
                              .arg(state.seq)
                              .arg(pagePath(Page(page)))
                              .arg(result.status)
                              .arg(wait)
                              .arg(startsFailing ? QStringLiteral(", page now waiting") : QString());
    waitingMayHaveChanged();
}

void DocumentDelivery::play(const QVector<ReplyEvent> &events)
{
    for (const ReplyEvent &e : events) {
        switch (e.kind) {
        case ReplyEvent::Line:
            emit log(e.text);
            break;
        case ReplyEvent::LinkStatus:
            emit linkStatusReported(e.value);
            break;
        case ReplyEvent::Popup:
            emit logError(e.value, e.title, e.text);
            break;
        }
    }
}

void DocumentDelivery::settleEmptyPages()
{
    // A failing page whose documents were all given up (to the store's
    // bound, or unreadable) has nothing left to try: it must not keep the
    // outage, and the indicator's warning, for ever.
    for (PageState &state : m_pages) {
        const Page page = Page(&state - m_pages.data());
        if (!state.failing || state.refused || state.requestId || !m_store.isEmpty(page))
            continue;
        state.failing = false;
        state.held = false;
        state.failures = 0;
        state.retry.stop();
    }
    if (std::none_of(m_pages.begin(), m_pages.end(), [](const PageState &s) { return s.failing; }))
        m_outageReport.givenUp();
}

void DocumentDelivery::waitingMayHaveChanged()
{
    const int waiting = waitingCount();
    if (waiting == m_lastWaiting)
        return;
    m_lastWaiting = waiting;
    emit waitingCountChanged(waiting);
}
