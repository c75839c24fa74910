#pragma once

#include "deliverystore.h"
#include "outagereport.h"
#include "refusedfolder.h"
#include "replyreport.h"
#include "transport/httpclient.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <array>

// Takes every document of the scoring server to the results site, through a
// venue's uplink that may drop for minutes.
//
// Each document is committed to the delivery store before its first post
// and leaves it once the site has answered 2xx. The three update pages run
// side by side, each with at most one post in flight, so that the site gets
// the documents of a page in the order the scoring server sent them. What
// becomes of a document the site did not take depends on the answer:
// - no answer, 408, 429 and 5xx: it is tried again at the head of its page
//   after a wait that grows from 1 s to 60 s, or only to 2 s while no
//   connection can be made (the site's Retry-After is honoured); as soon as a post of any page is taken after a
//   failure, the site is back and every page waiting on such a wait tries at once;
// - 401, 403, 404, 407, 3xx: the address or the account is wrong; it is
//   tried again when the operator changes them, and every five minutes;
// - 400, 413, 414, 415, 422 and the other 4xx: the site refused this
//   document; it is set aside (the store keeps the last ones refused, with
//   the answer, and so does the refused folder, as files a person can open)
//   and the page's next document goes at once.
//
// MERLOX_RETRY_SCALE in the environment (a factor, 0.01 for instance)
// shortens every wait between tries, so that the fault suite can run a long
// outage in seconds; the program never sets it.
//
// The operator hears of a failure once, when it starts, not once per
// document, and then that the site answers again (OutageReport decides what
// is told). While documents wait, the publication indicator keeps its cross
// or warning sign.
class DocumentDelivery : public QObject
{
    Q_OBJECT

public:
    using Page = DeliveryStore::Page;

    explicit DocumentDelivery(HttpClient *http, QObject *parent = nullptr);
    ~DocumentDelivery() override;

    // Opens the store in the folder once the event loop of the delivery's
    // thread runs (or at the first document, whichever comes first), and
    // then sends what an earlier run left: the thread that asks, the
    // window's at start, never waits for the disk. Refused documents are
    // also written to `refusedFolder` (RefusedFolder), unless it is empty.
    void open(const QString &folder, const QString &refusedFolder = QString());
    DeliveryStore *store() { return &m_store; }
    RefusedFolder *refusedFolder() { return &m_refusedFolder; }

    // The site's address and the account's form fields; documents wait
    // while `complete` is false. A change lets held pages try again at once.
    // While `changing`, documents wait as well, without asking for the
    // account: what is about to come is the account they go with.
    void setAccount(const QString &url, const QByteArray &accountFields, bool complete, bool changing = false);

    // Stores a document for its page (the "data" field, already form
    // encoded) and sends it when its turn comes.
    void deliver(Page page, const QByteArray &encodedData);

    // Documents stored and not yet taken by the site.
    int waitingCount() const;
    // True while a page cannot deliver: the site failed, or the account is
    // incomplete or changing with documents waiting.
    bool isHolding() const;

    // The path of a page under the publication URL.
    static QString pagePath(Page page);

signals:
    void log(QString logString);
    // `icon` is a StatusCodes::PopupIcon.
    void logError(int icon, QString title, QString content);
    // The publication indicator (a StatusCodes::LinkStatus) as the
    // documents' replies set it.
    void linkStatusReported(int linkStatus);
    void waitingCountChanged(int waitingCount);
    // Documents wait and the account is incomplete; told once per account
    // change.
    void accountNeeded();

private:
    // A page whose head the store could not read tries again after this.
    static constexpr int StoreRetryMs = 1000;

    struct PageState
    {
        quint64 requestId = 0; // 0: nothing in flight
        quint64 seq = 0;
        // The document in flight, as posted, until its answer.
        QByteArray posted;
        int failures = 0;
        bool failing = false; // the last answer was not 2xx
        bool held = false; // waits for the operator
        // The last answer refused a document, now set aside: the page
        // counts as failing until one of its documents is taken, even with
        // nothing left, so that a spell of refusals is told once.
        bool refused = false;
        // The address or the account changed while the post was on its way.
        bool accountChangedInFlight = false;
        QTimer retry;
    };

    void pump(int page);
    // Posts the page's oldest document after `after` when the page may post;
    // true when that is the document's first post.
    bool postNext(int page, quint64 after = 0);
    void finished(quint64 id, const HttpResult &result);
    void accepted(int page, const HttpResult &result);
    void failed(int page, const HttpResult &result);
    void refused(int page, const HttpResult &result, const QByteArray &posted);
    void openPending();
    // Tells what the reply report and the outage's rules decided, in order.
    void play(const QVector<ReplyEvent> &events);
    void settleEmptyPages();
    void quietIfIdle();
    void waitingMayHaveChanged();
    void resumeStored();

    HttpClient *m_http;
    DeliveryStore m_store;
    RefusedFolder m_refusedFolder;
    std::array<PageState, DeliveryStore::PageCount> m_pages;
    QString m_pendingFolder;
    QString m_pendingRefusedFolder;
    bool m_openPending = false;
    double m_retryScale = 1.0;
    QString m_url;
    QByteArray m_accountFields;
    bool m_accountComplete = false;
    bool m_accountChanging = false;
    bool m_accountNeededTold = false;
    int m_lastWaiting = -1;
    // What the operator hears of the site's failures.
    OutageReport m_outageReport;
};
