/*
 * Keeps the operator's event and account settings across runs and turns them into form requests to
 * the results web site. Show and hide requests go straight to the HTTP client, while JSON
 * documents are encoded and handed to a delivery queue. A setter saves its value and signals it;
 * those that touch the account end in accountChanged(), which passes URL, credentials and wait
 * state to the delivery. The password lives in a credential store that answers through callbacks,
 * and the counters, flags and timer shared by the store methods decide how long documents wait for
 * it.
 */
#include "cloud.h"

#include "compactjson.h"
#include "documentbacklog.h"
#include "documentdelivery.h"
#include "formencoding.h"
#include "httpclient.h"
#include "identity.h"
#include "passwordstore.h"
#include "publicationform.h"

#include <QDebug>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace {

// The settings are found again by these texts: with a changed key, the next start no longer sees
// the operator's value and takes the default.
const QString TimeChooserIndexKey = QStringLiteral("timeChooserIndex");
const QString EventDateKey = QStringLiteral("eventDate");
const QString UrlKey = QStringLiteral("url");
const QString EventNameKey = QStringLiteral("eventname");
const QString UserNameKey = QStringLiteral("username");
// Where earlier runs kept the password in clear.
const QString LegacyPasswordKey = QStringLiteral("password");

// Taken when no index was saved yet.
const int DefaultTimeChooserIndex = 12;

} // namespace

Cloud::Cloud(const QString &queueFolder)
{
    m_linkStatus = -1;

    m_http = new HttpClient(this);
    connect(m_http, &HttpClient::finished, this, &Cloud::replyFinished);
    // The delivery shares this HTTP client, so its finished signal can also report requests that
    // replyFinished() has to ignore.
    m_delivery = new DocumentDelivery(m_http, this);
    connect(m_delivery, &DocumentDelivery::log, this, &Cloud::log);
    connect(m_delivery, &DocumentDelivery::logError, this, &Cloud::logError);
    connect(m_delivery, &DocumentDelivery::linkStatusReported, this, &Cloud::setLinkStatus);
    connect(m_delivery, &DocumentDelivery::waitingCountChanged, this, &Cloud::waitingCountChanged);
    // Documents wait for a complete account; the operator is told once.
    connect(m_delivery, &DocumentDelivery::accountNeeded, this, [this] { accountIsComplete(); });

    // Must exist before the first accountChanged(), which starts or stops it.
    m_storeWait = new QTimer(this);
    m_storeWait->setSingleShot(true);
    m_storeWait->setInterval(DefaultCredentialStoreWaitMs);
    connect(m_storeWait, &QTimer::timeout, this, &Cloud::storeWaitOver);

    m_timeChooserList = PublicationForm::timeChooserEntries();

    QSettings settings;
    m_timeChooserIndex = settings.value(TimeChooserIndexKey, DefaultTimeChooserIndex).toInt();
    m_eventDate = settings.value(EventDateKey, QDate::currentDate()).toDate();
    // The default covers a missing key only. An address saved as empty stays empty, and
    // accountIsComplete() then refuses it.
    m_url = settings.value(UrlKey, QString::fromLatin1(MerloxIdentity::DefaultPublicationUrl)).toString();
    m_eventName = settings.value(EventNameKey, QString()).toString();
    m_userId = settings.value(UserNameKey, QString()).toString();

    // The order of these last steps matters: readPassword() marks the read as pending,
    // accountChanged() then tells the delivery to wait, and only after that is the queue opened.
    // Opened earlier, it would not yet know the account or that the password is still to come.
    readPassword();

    accountChanged();
    m_delivery->open(queueFolder.isEmpty() ? defaultQueueFolder() : queueFolder);
}

Cloud::~Cloud() = default;

QString Cloud::defaultQueueFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/queue");
}

int Cloud::waitingCount() const
{
    return m_delivery->waitingCount();
}

int Cloud::linkStatus() const
{
    return m_linkStatus;
}

QStringList Cloud::timeChooserList() const
{
    return m_timeChooserList;
}

int Cloud::timeChooserIndex() const
{
    return m_timeChooserIndex;
}

QDate Cloud::eventDate() const
{
    return m_eventDate;
}

QString Cloud::url() const
{
    return m_url;
}

QString Cloud::userId() const
{
    return m_userId;
}

QString Cloud::password() const
{
    return m_password;
}

QString Cloud::eventName() const
{
    return m_eventName;
}

QString Cloud::formEncoded(const QString &value) const
{
    return QString::fromLatin1(formEncode(value));
}

QString Cloud::defaultPublicationUrl() const
{
    return QString::fromLatin1(MerloxIdentity::DefaultPublicationUrl);
}

bool Cloud::credentialStoreBusy() const
{
    return m_storeQuestions > 0;
}

void Cloud::setCredentialStoreWait(int ms)
{
    // On a running timer, Qt starts the wait over with the new interval.
    m_storeWait->setInterval(ms);
}

// Uses a clear copy at once, if there is one, and asks the store in any case. With a clear copy
// m_password is no longer empty, so passwordOnItsWay() does not hold documents for the read.
void Cloud::readPassword()
{
    {
        QSettings settings;
        if (settings.contains(LegacyPasswordKey)) {
            m_legacyPassword = settings.value(LegacyPasswordKey).toString();
            if (m_legacyPassword.isEmpty())
                settings.remove(LegacyPasswordKey);
            else
                m_password = m_legacyPassword;
        }
    }
    // The window shows meanwhile; the kept password follows when the store
    // tells it.
    m_readPending = true;
    // Counted before the question is put, so that the answer always has a question to take off.
    storeAsked();
    PasswordStore::read(this, [this](const PasswordStore::Result &stored) { passwordRead(stored); });
}

void Cloud::passwordRead(const PasswordStore::Result &stored)
{
    m_readPending = false;
    if (stored.outcome == PasswordStore::Result::Failed)
        qDebug().noquote()
            << QStringLiteral("Credential store unavailable, the password will not be kept: %1").arg(stored.error);
    // Three sources in order of precedence: a typed password, the clear copy, the store's own. If
    // the store did not fail but has no password to give, m_password stays empty, and
    // storeAnswered() below ends the wait.
    if (m_passwordTyped) {
        // What the operator typed meanwhile stands, and it replaced the
        // clear copy too.
    } else if (!m_legacyPassword.isEmpty()) {
        // The clear copy goes only once the credential store holds the
        // password, so that no run loses it.
        if (stored.outcome != PasswordStore::Result::Failed)
            moveLegacyPassword();
    } else if (stored.ok()) {
        m_password = stored.password;
        emit passwordChanged(m_password);
        accountChanged();
    }
    // Comes last: a move begun above has already raised the count from 1 to 2, so it falls to 1
    // here and the busy state holds until the move is answered too.
    storeAnswered();
}

// Replaces whatever the store held with the clear copy. On failure the settings entry stays, so
// the next start tries again. The move is not counted in m_writesPending: m_password already has
// this value, and documents need not wait.
void Cloud::moveLegacyPassword()
{
    storeAsked();
    PasswordStore::write(m_legacyPassword, this, [this](const PasswordStore::Result &moved) {
        if (moved.ok())
            QSettings().remove(LegacyPasswordKey);
        else
            qDebug().noquote() << QStringLiteral("Credential store refused the kept password: %1").arg(moved.error);
        storeAnswered();
    });
}

void Cloud::passwordWritten(const PasswordStore::Result &stored)
{
    // Lowered before storeAnswered(), which reads it through passwordOnItsWay(). With two
    // passwords typed in a row the count goes from 2 to 1 here, and documents wait on for the
    // second write. A failed write ends its wait as well, since m_password still serves this
    // session.
    --m_writesPending;
    if (!stored.ok()) {
        qDebug().noquote()
            << QStringLiteral("Credential store unavailable, the password will not be kept: %1").arg(stored.error);
        emit log(QStringLiteral("Trousseau indisponible: le mot de passe ne sera pas conservé après cette session."));
    }
    storeAnswered();
}

// Each call needs exactly one storeAnswered(). The signal goes out only on the step from 0 to 1,
// so overlapping questions show as one busy period.
void Cloud::storeAsked()
{
    if (m_storeQuestions++ == 0)
        emit credentialStoreBusyChanged(true);
}

void Cloud::storeAnswered()
{
    --m_storeQuestions;
    // The store answers again: a later question is waited for again.
    m_storeWaitOver = false;
    if (m_storeQuestions == 0)
        emit credentialStoreBusyChanged(false);
    // Tells the delivery only when the wait state has changed. That can also turn waiting back on:
    // if the time ran out with two writes pending, the first answer clears m_storeWaitOver, the
    // second write counts again, and accountChanged() restarts the timer.
    if (passwordOnItsWay() != m_deliveryWaits)
        accountChanged();
}

void Cloud::storeWaitOver()
{
    qDebug().noquote() << QStringLiteral("No answer from the credential store within %1 ms, documents go without it")
                              .arg(m_storeWait->interval());
    // Set before accountChanged(), which then finds nothing to wait for and releases the
    // documents.
    m_storeWaitOver = true;
    accountChanged();
}

// A pending write holds documents even though m_password is already the new one. The start-up read
// holds them only while there is no password from elsewhere.
bool Cloud::passwordOnItsWay() const
{
    if (m_storeWaitOver)
        return false;
    // Documents sent meanwhile would carry a password the operator has just
    // replaced, or none at all.
    return m_writesPending > 0 || (m_readPending && !m_passwordTyped && m_password.isEmpty());
}

// Needs no accountChanged(): the index is used only when publish() builds its request.
void Cloud::setTimeChooserIndex(int index)
{
    {
        QSettings settings;
        settings.setValue(TimeChooserIndexKey, index);
    }
    m_timeChooserIndex = index;
    emit timeChooserIndexChanged(index);
}

void Cloud::setEventDate(QDate date)
{
    {
        QSettings settings;
        settings.setValue(EventDateKey, date);
    }
    m_eventDate = date;
    emit eventDateChanged(date);
}

void Cloud::setUserId(QString userId)
{
    {
        QSettings settings;
        settings.setValue(UserNameKey, userId);
    }
    m_userId = userId;
    emit userIdChanged(userId);
    accountChanged();
}

void Cloud::setPassword(QString password)
{
    // Jobs run one after the other: the last password typed is the one the
    // store keeps.
    ++m_writesPending;
    storeAsked();
    PasswordStore::write(password, this, [this](const PasswordStore::Result &stored) { passwordWritten(stored); });
    // A clear copy left by an earlier run would otherwise win over the new
    // password at the next start, also when the store cannot take the new
    // one: the operator typed it to replace the old.
    QSettings().remove(LegacyPasswordKey);
    // Together with m_passwordTyped this makes a late passwordRead() leave the new password alone.
    m_legacyPassword.clear();
    m_passwordTyped = true;
    m_password = password;
    emit passwordChanged(password);
    // By now m_writesPending is raised, so the delivery gets the new password together with the
    // order to wait, unless the wait has already run out.
    accountChanged();
}

void Cloud::setUrl(QString url)
{
    {
        QSettings settings;
        settings.setValue(UrlKey, url);
    }
    // Compared before m_url is overwritten, so that setting the same address again does not repeat
    // the warning. Trimming serves the test only; the address is kept as typed.
    const bool changed = url != m_url;
    m_url = url;
    emit urlChanged(url);
    if (changed && url.trimmed().startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        emit log(QStringLiteral("Attention: l'adresse de publication commence par http://, le mot de passe circule "
                                "en clair sur internet. Préférez une adresse en https://."));
    accountChanged();
}

void Cloud::setEventName(QString eventName)
{
    {
        QSettings settings;
        settings.setValue(EventNameKey, eventName);
    }
    m_eventName = eventName;
    emit eventNameChanged(eventName);
}

// Common end of a request that is not sent: the link status falls back to -1, its value at start,
// then come the log line and the message.
void Cloud::refuse(const QString &logText, const QString &title, const QString &content)
{
    m_linkStatus = -1;
    emit linkStatusChanged(-1);
    emit log(logText);
    emit logError(-1, title, content);
}

// The silent counterpart of accountIsComplete(), for accountChanged(), which runs on every edit
// and must not raise messages. Both have to test the same fields.
bool Cloud::accountIsSet() const
{
    return !m_url.isEmpty() && !m_userId.isEmpty() && !m_password.isEmpty();
}

// To be called after any change to the URL, user, password or pending store work, since the
// delivery knows only what it is told here. A running timer is not restarted: an address edited 10
// s into a 15 s wait leaves 5 s.
void Cloud::accountChanged()
{
    m_deliveryWaits = passwordOnItsWay();
    if (!m_deliveryWaits)
        m_storeWait->stop();
    else if (!m_storeWait->isActive())
        m_storeWait->start();
    m_delivery->setAccount(m_url, accountFields(), accountIsSet(), m_deliveryWaits);
}

void Cloud::setLinkStatus(int status)
{
    m_linkStatus = status;
    emit linkStatusChanged(status);
}

// Not a plain test: it reports the first missing field to the operator through refuse(), in the
// order URL, user, password, and leaves the others for the next try.
bool Cloud::accountIsComplete()
{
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
    if (m_password.isEmpty()) {
        const QString text = QStringLiteral("Le mot de passe est vide n'est pas renseigné.");
        refuse(text, QStringLiteral("Mot de passe manquant"), text);
        return false;
    }
    return true;
}

// Values are encoded so that a "&" or "=" in them cannot split the form. There is no "&" at the
// end; publish() brings its own before each further field.
QByteArray Cloud::accountFields() const
{
    return QByteArrayLiteral("username=") + formEncode(m_userId) + QByteArrayLiteral("&password=")
        + formEncode(m_password);
}

void Cloud::setBacklog(std::shared_ptr<DocumentBacklog> backlog)
{
    m_backlog = std::move(backlog);
}

// Runs once for every document postJsonDoc() receives, posted or not. Without a backlog there is
// nothing to take off.
void Cloud::documentDone()
{
    if (m_backlog)
        m_backlog->remove();
}

// The returned id is remembered so that replyFinished() knows the reply as ours; the reply must
// therefore come after post() has returned. A URL ending in "/" gives "//show.php".
void Cloud::post(const QString &path, const QByteArray &body)
{
    // Joined as written: the operator's URL decides about slashes.
    m_requests.insert(m_http->post(QUrl(m_url + path, QUrl::TolerantMode),
                                   QByteArrayLiteral("application/x-www-form-urlencoded"), body));
}

void Cloud::publish()
{
    if (!accountIsComplete())
        return;
    if (m_eventName.isEmpty()) {
        refuse(QStringLiteral("Nom de l'évènement non renseigné"), QStringLiteral("Nom de l'évènement manquant"),
               QStringLiteral("Vous devez d'abord donner un nom à votre évènement.\n"
                              "Par exemple: \"Plus grand tournoi de tous les temps\""));
        return;
    }

    // An invalid date writes as an empty text.
    const QString dateText = m_eventDate.toString(QStringLiteral("yyyy-MM-dd"));
    const QString timeText = PublicationForm::startTime(m_timeChooserIndex).toString(QStringLiteral("hh:mm:ss"));
    // Date and time travel as one field, joined by a space before encoding. Without a valid date
    // the value is just the space and the time, such as " 20:00:00".
    const QByteArray body = accountFields() + QByteArrayLiteral("&eventname=") + formEncode(m_eventName)
        + QByteArrayLiteral("&eventdate=") + formEncode(dateText + QLatin1Char(' ') + timeText);

    // Only date and time are logged, because the body holds the password.
    qDebug().noquote() << QStringLiteral("Posting event info with date=&eventdate=%0 %1").arg(dateText, timeText);
    post(QStringLiteral("/show.php"), body);
    emit log(QStringLiteral("Demande au site web MERLOX: Afficher évènement..."));
}

void Cloud::hide()
{
    if (!accountIsComplete())
        return;
    post(QStringLiteral("/hide.php"), accountFields());
    emit log(QStringLiteral("Demande au site web MERLOX: Cacher évènement..."));
}

// Does not check the account: a document is queued even when the account is incomplete, and the
// delivery decides from setAccount() when it may go.
void Cloud::postJsonDoc(QJsonDocument jsonDoc)
{
    const QByteArray compact = compactJson(jsonDoc);
    qDebug().noquote() << QString::fromUtf8(compact);

    // The path serves only to find the page, by comparing it with the delivery's own paths, so
    // both sides must build them alike.
    const QString path = PublicationForm::documentPath(jsonDoc);
    DeliveryQueue::Page page;
    if (path == DocumentDelivery::pagePath(DeliveryQueue::Page::Ranking))
        page = DeliveryQueue::Page::Ranking;
    else if (path == DocumentDelivery::pagePath(DeliveryQueue::Page::Position))
        page = DeliveryQueue::Page::Position;
    else if (path == DocumentDelivery::pagePath(DeliveryQueue::Page::Matches))
        page = DeliveryQueue::Page::Matches;
    else {
        qDebug() << "Unknown document type";
        documentDone();
        return;
    }
    // Stored with the account left out: the account is the one of the
    // moment the document goes, and never lies on the disk.
    QByteArray encoded;
    appendFormEncoded(encoded, compact.constData(), compact.size());
    m_delivery->deliver(page, encoded);
    // The queue holds it now; the link may read on.
    documentDone();
}

void Cloud::replyFinished(quint64 id, const HttpResult &result)
{
    // An id not in the set belongs to someone else's request, such as a document's, and is
    // dropped. Removing it also makes a second report of the same id do nothing.
    if (!m_requests.remove(id))
        return;
    qDebug().noquote() << QString::fromUtf8(result.body);
    qDebug().noquote() << QStringLiteral("Return code: %1").arg(result.status);
    const QVector<ReplyEvent> events
        = replyEvents(result.status, QString::fromUtf8(result.body), result.url.toDisplayString(), result.errorText);
    // Handled in the order replyEvents() gives them. A link status of 1 is held back while the
    // delivery is holding documents; other values pass.
    for (const ReplyEvent &e : events) {
        switch (e.kind) {
        case ReplyEvent::Line:
            emit log(e.text);
            break;
        case ReplyEvent::LinkStatus:
            // While documents wait, the tick would tell the operator
            // otherwise.
            if (e.value != 1 || !m_delivery->isHolding())
                setLinkStatus(e.value);
            break;
        case ReplyEvent::Popup:
            emit logError(e.value, e.title, e.text);
            break;
        }
    }
}
