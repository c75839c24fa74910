#include "eventaccount.h"

#include "formencoding.h"
#include "common/identity.h"
#include "common/localclock.h"
#include "passwordstore.h"
#include "publicationform.h"
#include "publisher.h"
#include "reportbatcher.h"

#include <QDebug>
#include <QSettings>
#include <QThread>
#include <QTimer>

namespace {

const QString TimeChooserIndexKey = QStringLiteral("timeChooserIndex");
const QString EventDateKey = QStringLiteral("eventDate");
const QString UrlKey = QStringLiteral("url");
const QString EventNameKey = QStringLiteral("eventname");
const QString UserNameKey = QStringLiteral("username");
// Where earlier runs kept the password in clear.
const QString LegacyPasswordKey = QStringLiteral("password");

const int DefaultTimeChooserIndex = 12;

} // namespace

EventAccount::EventAccount(const QString &queueFolder, QObject *parent)
    : QObject(parent)
    , m_publisher(new Publisher)
{
    // While the publisher works in this thread, what it tells comes at once;
    // runPublisherIn() replaces these with its batches.
    connect(m_publisher, &Publisher::log, this, [this](const QString &line) { tell(localTimeNow(), line); });
    connect(m_publisher, &Publisher::logError, this, &EventAccount::logError);
    connect(m_publisher, &Publisher::linkStatusChanged, this, &EventAccount::publisherLinkStatus);
    connect(m_publisher, &Publisher::waitingCountChanged, this, &EventAccount::publisherWaitingCount);
    // Documents wait for a complete account; the operator is told once.
    connect(m_publisher, &Publisher::accountNeeded, this, [this] { accountIsComplete(); });

    m_storeWait = new QTimer(this);
    m_storeWait->setSingleShot(true);
    m_storeWait->setInterval(DefaultCredentialStoreWaitMs);
    connect(m_storeWait, &QTimer::timeout, this, &EventAccount::storeWaitOver);

    m_timeChooserList = PublicationForm::timeChooserEntries();

    QSettings settings;
    m_timeChooserIndex = settings.value(TimeChooserIndexKey, DefaultTimeChooserIndex).toInt();
    m_eventDate = settings.value(EventDateKey, QDate::currentDate()).toDate();
    m_url = settings.value(UrlKey, QString::fromLatin1(MerloxIdentity::DefaultPublicationUrl)).toString();
    m_eventName = settings.value(EventNameKey, QString()).toString();
    m_userId = settings.value(UserNameKey, QString()).toString();

    readPassword();

    accountChanged();
    m_publisher->open(queueFolder);
    m_linkStatus = m_publisher->linkStatus();
    m_waitingCount = m_publisher->waitingCount();
}

EventAccount::~EventAccount()
{
    if (!m_publisherMoved)
        delete m_publisher;
}

void EventAccount::runPublisherIn(QThread *thread)
{
    if (m_publisherMoved)
        return;
    m_publisherMoved = true;
    // Every report would otherwise be a call of its own into this thread,
    // about five per document: a batch wakes this one once for all that was
    // told meanwhile, with the lines stamped where they were told.
    disconnect(m_publisher, nullptr, this, nullptr);
    auto *batcher = new ReportBatcher(m_publisher);
    connect(batcher, &ReportBatcher::reported, this, &EventAccount::replay);
    m_publisher->moveToThread(thread);
    connect(thread, &QThread::finished, m_publisher, &QObject::deleteLater);
}

void EventAccount::toPublisher(std::function<void(Publisher *)> call)
{
    // In the publisher's thread, in the order asked; at once when it works
    // in this one.
    Publisher *publisher = m_publisher;
    QMetaObject::invokeMethod(publisher, [publisher, call = std::move(call)] { call(publisher); });
}

void EventAccount::tell(const QTime &stamp, const QString &line)
{
    emit log(line);
    emit logAt(stamp, line);
}

void EventAccount::tell(const QString &line)
{
    tell(localTimeNow(), line);
}

void EventAccount::publisherLinkStatus(int linkStatus)
{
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
            accountIsComplete();
            break;
        }
    }
    if (batch.hasWaitingCount())
        publisherWaitingCount(batch.waitingCount());
}

void EventAccount::refuse(const QString &logText, const QString &title, const QString &content)
{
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
    return m_password;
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
    return m_storeQuestions > 0;
}

void EventAccount::setCredentialStoreWait(int ms)
{
    m_storeWait->setInterval(ms);
}

void EventAccount::readPassword()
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
    storeAsked();
    PasswordStore::read(this, [this](const PasswordStore::Result &stored) { passwordRead(stored); });
}

void EventAccount::passwordRead(const PasswordStore::Result &stored)
{
    m_readPending = false;
    if (stored.outcome == PasswordStore::Result::Failed)
        qDebug().noquote()
            << QStringLiteral("Credential store unavailable, the password will not be kept: %1").arg(stored.error);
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
    storeAnswered();
}

void EventAccount::moveLegacyPassword()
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

void EventAccount::passwordWritten(const PasswordStore::Result &stored)
{
    --m_writesPending;
    if (!stored.ok()) {
        qDebug().noquote()
            << QStringLiteral("Credential store unavailable, the password will not be kept: %1").arg(stored.error);
        tell(QStringLiteral("Trousseau indisponible: le mot de passe ne sera pas conservé après cette session."));
    }
    storeAnswered();
}

void EventAccount::storeAsked()
{
    if (m_storeQuestions++ == 0)
        emit credentialStoreBusyChanged(true);
}

void EventAccount::storeAnswered()
{
    --m_storeQuestions;
    // The store answers again: a later question is waited for again.
    m_storeWaitOver = false;
    if (m_storeQuestions == 0)
        emit credentialStoreBusyChanged(false);
    if (passwordOnItsWay() != m_deliveryWaits)
        accountChanged();
}

void EventAccount::storeWaitOver()
{
    qDebug().noquote() << QStringLiteral("No answer from the credential store within %1 ms, documents go without it")
                              .arg(m_storeWait->interval());
    m_storeWaitOver = true;
    accountChanged();
}

bool EventAccount::passwordOnItsWay() const
{
    if (m_storeWaitOver)
        return false;
    // Documents sent meanwhile would carry a password the operator has just
    // replaced, or none at all.
    return m_writesPending > 0 || (m_readPending && !m_passwordTyped && m_password.isEmpty());
}

void EventAccount::setTimeChooserIndex(int index)
{
    {
        QSettings settings;
        settings.setValue(TimeChooserIndexKey, index);
    }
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
    // Jobs run one after the other: the last password typed is the one the
    // store keeps.
    ++m_writesPending;
    storeAsked();
    PasswordStore::write(password, this, [this](const PasswordStore::Result &stored) { passwordWritten(stored); });
    // A clear copy left by an earlier run would otherwise win over the new
    // password at the next start, also when the store cannot take the new
    // one: the operator typed it to replace the old.
    QSettings().remove(LegacyPasswordKey);
    m_legacyPassword.clear();
    m_passwordTyped = true;
    m_password = password;
    emit passwordChanged(password);
    accountChanged();
}

void EventAccount::setUrl(QString url)
{
    {
        QSettings settings;
        settings.setValue(UrlKey, url);
    }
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
    return !m_url.isEmpty() && !m_userId.isEmpty() && !m_password.isEmpty();
}

void EventAccount::accountChanged()
{
    m_deliveryWaits = passwordOnItsWay();
    if (!m_deliveryWaits)
        m_storeWait->stop();
    else if (!m_storeWait->isActive())
        m_storeWait->start();
    toPublisher([url = m_url, fields = accountFields(), complete = accountIsSet(),
                 changing = m_deliveryWaits](Publisher *p) { p->setAccount(url, fields, complete, changing); });
}

bool EventAccount::accountIsComplete()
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

QByteArray EventAccount::accountFields() const
{
    return QByteArrayLiteral("username=") + formEncode(m_userId) + QByteArrayLiteral("&password=")
        + formEncode(m_password);
}

void EventAccount::publish()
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
    const QByteArray body = accountFields() + QByteArrayLiteral("&eventname=") + formEncode(m_eventName)
        + QByteArrayLiteral("&eventdate=") + formEncode(dateText + QLatin1Char(' ') + timeText);

    qDebug().noquote() << QStringLiteral("Posting event info with date=&eventdate=%0 %1").arg(dateText, timeText);
    toPublisher([url = m_url, body](Publisher *p) { p->requestShow(url, body); });
}

void EventAccount::hide()
{
    if (!accountIsComplete())
        return;
    toPublisher([url = m_url, fields = accountFields()](Publisher *p) { p->requestHide(url, fields); });
}
