/*
 * Holds the account and event details the operator enters, saves them and hands them to the
 * publisher. The setters for the address, user name and password end in accountChanged(), which
 * sends a fresh snapshot of the account; publish() and hide() send requests with their own copy of
 * the fields. After construction, calls reach the publisher through toPublisher(). Its reports
 * come back as signals, directly at first and in batches through replay() once runPublisherIn()
 * has moved it. The link status and waiting count are cached here, so that the getters need not
 * touch the publisher's thread.
 */
#include "eventaccount.h"

#include "formencoding.h"
#include "common/identity.h"
#include "common/localclock.h"
#include "publicationform.h"
#include "publisher.h"
#include "reportbatcher.h"

#include <QDebug>
#include <QSettings>
#include <QThread>

namespace {

// The setters write under these keys and the constructor reads them back: renaming one loses the
// value already saved. The password has no key here, since the keeper looks after it.
const QString TimeChooserIndexKey = QStringLiteral("timeChooserIndex");
const QString EventDateKey = QStringLiteral("eventDate");
const QString UrlKey = QStringLiteral("url");
const QString EventNameKey = QStringLiteral("eventname");
const QString UserNameKey = QStringLiteral("username");

const int DefaultTimeChooserIndex = 12;

} // namespace

EventAccount::EventAccount(const QString &queueFolder, QObject *parent)
    : QObject(parent)
    , m_publisher(new Publisher)
    , m_credentials(new CredentialKeeper(this))
{
    // While the publisher works in this thread, what it tells comes at once;
    // runPublisherIn() replaces these with its batches.
    connect(m_publisher, &Publisher::log, this, [this](const QString &line) { tell(localTimeNow(), line); });
    connect(m_publisher, &Publisher::logError, this, &EventAccount::logError);
    connect(m_publisher, &Publisher::linkStatusChanged, this, &EventAccount::publisherLinkStatus);
    connect(m_publisher, &Publisher::waitingCountChanged, this, &EventAccount::publisherWaitingCount);
    // Documents wait for a complete account; the operator is told once.
    connect(m_publisher, &Publisher::accountNeeded, this, [this] { accountIsComplete(); });

    connect(m_credentials, &CredentialKeeper::busyChanged, this, &EventAccount::credentialStoreBusyChanged);
    // password() already returns the kept password when this signal comes, so accountChanged()
    // sends it on.
    connect(m_credentials, &CredentialKeeper::passwordRead, this, [this](const QString &password) {
        emit passwordChanged(password);
        accountChanged();
    });
    // Whether documents wait is part of what setAccount() is told, so a change in it sends the
    // account again.
    connect(m_credentials, &CredentialKeeper::deliveryWaitChanged, this, &EventAccount::accountChanged);
    connect(m_credentials, &CredentialKeeper::log, this, [this](const QString &line) { tell(line); });

    m_timeChooserList = PublicationForm::timeChooserEntries();

    QSettings settings;
    m_timeChooserIndex = settings.value(TimeChooserIndexKey, DefaultTimeChooserIndex).toInt();
    m_eventDate = settings.value(EventDateKey, QDate::currentDate()).toDate();
    m_url = settings.value(UrlKey, QString::fromLatin1(MerloxIdentity::DefaultPublicationUrl)).toString();
    m_eventName = settings.value(EventNameKey, QString()).toString();
    m_userId = settings.value(UserNameKey, QString()).toString();

    // Comes after the connections, so that no report is missed, and before accountChanged(), which
    // has to know whether documents wait for the store.
    m_credentials->start();

    // The publisher must know the account, and whether to wait, by the time open() runs.
    accountChanged();
    m_publisher->open(queueFolder);
    // Read directly while the publisher still works in this thread; from then on its signals keep
    // both copies current.
    m_linkStatus = m_publisher->linkStatus();
    m_waitingCount = m_publisher->waitingCount();
}

EventAccount::~EventAccount()
{
    // A moved publisher is deleted when its thread finishes; deleting it here too would free it
    // twice.
    if (!m_publisherMoved)
        delete m_publisher;
}

void EventAccount::runPublisherIn(QThread *thread)
{
    // moveToThread() can only push an object out of the current thread, so a second call could not
    // move the publisher again.
    if (m_publisherMoved)
        return;
    m_publisherMoved = true;
    // Every report would otherwise be a call of its own into this thread,
    // about five per document: a batch wakes this one once for all that was
    // told meanwhile, with the lines stamped where they were told.
    disconnect(m_publisher, nullptr, this, nullptr);
    auto *batcher = new ReportBatcher(m_publisher);
    // This object stays in its own thread, so a batch emitted from the publisher's thread is
    // queued and replay() runs here.
    connect(batcher, &ReportBatcher::reported, this, &EventAccount::replay);
    m_publisher->moveToThread(thread);
    // The deletion takes place in the publisher's own thread, which handles pending deletions as
    // it finishes.
    connect(thread, &QThread::finished, m_publisher, &QObject::deleteLater);
}

void EventAccount::toPublisher(std::function<void(Publisher *)> call)
{
    // In the publisher's thread, in the order asked; at once when it works
    // in this one.
    Publisher *publisher = m_publisher;
    // The closure owns the call and a copy of the pointer, so running it later does not read this
    // object. Callers must capture by value: a reference to their locals would be dead by then.
    QMetaObject::invokeMethod(publisher, [publisher, call = std::move(call)] { call(publisher); });
}

void EventAccount::tell(const QTime &stamp, const QString &line)
{
    // Both signals carry the same line; logAt() adds the time it was told, which for a batched
    // line is earlier than now.
    emit log(line);
    emit logAt(stamp, line);
}

void EventAccount::tell(const QString &line)
{
    tell(localTimeNow(), line);
}

void EventAccount::publisherLinkStatus(int linkStatus)
{
    // Stored before the signal, so that a slot calling linkStatus() sees the new value.
    m_linkStatus = linkStatus;
    emit linkStatusChanged(linkStatus);
}

void EventAccount::publisherWaitingCount(int waitingCount)
{
    m_waitingCount = waitingCount;
    emit waitingCountChanged(waitingCount);
}

void EventAccount::replay(const ReportBatch &batch)
{
    // Reports are replayed in the order the batch holds them. The waiting count is kept apart from
    // them and told once, at the end.
    for (const ReportBatch::Report &report : batch.reports()) {
        switch (report.kind) {
        case ReportBatch::Kind::Line:
            tell(report.stamp, report.text);
            break;
        case ReportBatch::Kind::Popup:
            emit logError(report.value, report.title, report.text);
            break;
        case ReportBatch::Kind::LinkStatus:
            publisherLinkStatus(report.value);
            break;
        case ReportBatch::Kind::AccountNeeded:
            // Called for the refusal it tells, so the result is ignored. If the account was
            // completed since the report was made, nothing is told.
            accountIsComplete();
            break;
        }
    }
    if (batch.hasWaitingCount())
        publisherWaitingCount(batch.waitingCount());
}

void EventAccount::refuse(const QString &logText, const QString &title, const QString &content)
{
    // Goes through the publisher rather than straight to tell(), so that a refusal takes its place
    // behind the calls already queued there.
    toPublisher([=](Publisher *p) { p->refuse(logText, title, content); });
}

int EventAccount::waitingCount() const
{
    return m_waitingCount;
}

int EventAccount::linkStatus() const
{
    return m_linkStatus;
}

QStringList EventAccount::timeChooserList() const
{
    return m_timeChooserList;
}

int EventAccount::timeChooserIndex() const
{
    return m_timeChooserIndex;
}

QDate EventAccount::eventDate() const
{
    return m_eventDate;
}

QString EventAccount::url() const
{
    return m_url;
}

QString EventAccount::userId() const
{
    return m_userId;
}

QString EventAccount::password() const
{
    return m_credentials->password();
}

QString EventAccount::eventName() const
{
    return m_eventName;
}

QString EventAccount::formEncoded(const QString &value) const
{
    return QString::fromLatin1(formEncode(value));
}

QString EventAccount::defaultPublicationUrl() const
{
    return QString::fromLatin1(MerloxIdentity::DefaultPublicationUrl);
}

bool EventAccount::credentialStoreBusy() const
{
    return m_credentials->busy();
}

void EventAccount::setCredentialStoreWait(int ms)
{
    m_credentials->setWait(ms);
}

void EventAccount::setTimeChooserIndex(int index)
{
    {
        QSettings settings;
        settings.setValue(TimeChooserIndexKey, index);
    }
    // The index is not part of the account, so accountChanged() is not needed: publish() reads it
    // when it builds its request. The event's date and name work the same way.
    m_timeChooserIndex = index;
    emit timeChooserIndexChanged(index);
}

void EventAccount::setEventDate(QDate date)
{
    {
        QSettings settings;
        settings.setValue(EventDateKey, date);
    }
    m_eventDate = date;
    emit eventDateChanged(date);
}

void EventAccount::setUserId(QString userId)
{
    {
        QSettings settings;
        settings.setValue(UserNameKey, userId);
    }
    m_userId = userId;
    emit userIdChanged(userId);
    accountChanged();
}

void EventAccount::setPassword(QString password)
{
    // The keeper goes first: password() then returns the new text, and the pending write counts
    // when accountChanged() asks whether documents wait.
    m_credentials->setPassword(password);
    emit passwordChanged(password);
    accountChanged();
}

void EventAccount::setUrl(QString url)
{
    {
        QSettings settings;
        settings.setValue(UrlKey, url);
    }
    // Compared before m_url is overwritten, so that setting the same address again does not repeat
    // the warning. Leading spaces and capitals are ignored in the test, but the address is kept as
    // typed.
    const bool changed = url != m_url;
    m_url = url;
    emit urlChanged(url);
    if (changed && url.trimmed().startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        tell(QStringLiteral("Attention: l'adresse de publication commence par http://, le mot de passe circule "
                            "en clair sur internet. Préférez une adresse en https://."));
    accountChanged();
}

void EventAccount::setEventName(QString eventName)
{
    {
        QSettings settings;
        settings.setValue(EventNameKey, eventName);
    }
    m_eventName = eventName;
    emit eventNameChanged(eventName);
}

bool EventAccount::accountIsSet() const
{
    // The quiet counterpart of accountIsComplete(): the same three tests without a refusal, so
    // that accountChanged() can run at each edit of a half-filled account.
    return !m_url.isEmpty() && !m_userId.isEmpty() && !password().isEmpty();
}

void EventAccount::accountChanged()
{
    // More than a query: it starts or stops the wait's timer and records the answer as told, so
    // the value must really be passed on to the publisher.
    const bool waits = m_credentials->deliveryWaits();
    // The values are computed here and copied into the call, because the members they come from
    // belong to this thread.
    toPublisher([url = m_url, fields = accountFields(), complete = accountIsSet(),
                 changing = waits](Publisher *p) { p->setAccount(url, fields, complete, changing); });
}

bool EventAccount::accountIsComplete()
{
    // The tests stop at the first gap: an account with neither address nor password is refused for
    // the address alone.
    if (m_url.isEmpty()) {
        const QString text = QStringLiteral("L'adresse web où poster les données n'est pas renseignée.");
        refuse(text, QStringLiteral("Adresse manquante"), text);
        return false;
    }
    if (m_userId.isEmpty()) {
        const QString text = QStringLiteral("L'identifiant utilisateur n'est pas renseigné.");
        refuse(text, QStringLiteral("Identifiant manquant"), text);
        return false;
    }
    if (password().isEmpty()) {
        const QString text = QStringLiteral("Le mot de passe est vide n'est pas renseigné.");
        refuse(text, QStringLiteral("Mot de passe manquant"), text);
        return false;
    }
    return true;
}

QByteArray EventAccount::accountFields() const
{
    // Each value is encoded by itself and the separators stay literal; encoding the joined text
    // would turn them into data.
    return QByteArrayLiteral("username=") + formEncode(m_userId) + QByteArrayLiteral("&password=")
        + formEncode(password());
}

void EventAccount::publish()
{
    if (!accountIsComplete())
        return;
    // Asked for here and not in hide(), whose request carries the account fields without any event
    // details.
    if (m_eventName.isEmpty()) {
        refuse(QStringLiteral("Nom de l'évènement non renseigné"), QStringLiteral("Nom de l'évènement manquant"),
               QStringLiteral("Vous devez d'abord donner un nom à votre évènement.\n"
                              "Par exemple: \"Plus grand tournoi de tous les temps\""));
        return;
    }

    // An invalid date writes as an empty text.
    const QString dateText = m_eventDate.toString(QStringLiteral("yyyy-MM-dd"));
    // Date and time are joined by a space before encoding and so make one value. With an invalid
    // date, that value begins with the space.
    const QString timeText = PublicationForm::startTime(m_timeChooserIndex).toString(QStringLiteral("hh:mm:ss"));
    const QByteArray body = accountFields() + QByteArrayLiteral("&eventname=") + formEncode(m_eventName)
        + QByteArrayLiteral("&eventdate=") + formEncode(dateText + QLatin1Char(' ') + timeText);

    // Shows the date and time but not the body, which holds the password.
    qDebug().noquote() << QStringLiteral("Posting event info with date=&eventdate=%0 %1").arg(dateText, timeText);
    // The request keeps the address and body of this moment: an edit made while it is queued does
    // not alter it.
    toPublisher([url = m_url, body](Publisher *p) { p->requestShow(url, body); });
}

void EventAccount::hide()
{
    if (!accountIsComplete())
        return;
    toPublisher([url = m_url, fields = accountFields()](Publisher *p) { p->requestHide(url, fields); });
}
