#include "cloud.h"

#include "documentbacklog.h"
#include "formencoding.h"
#include "identity.h"
#include "passwordstore.h"
#include "publicationform.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>

#include <utility>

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

Cloud::Cloud()
{
    m_linkStatus = -1;

    m_manager = new QNetworkAccessManager(this);
    // A redirect is the site's answer, reported as such; following it could
    // carry the account to another host.
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_manager->setTransferTimeout(TransferTimeoutMs);
    connect(m_manager, &QNetworkAccessManager::finished, this, &Cloud::replyFinished);

    m_timeChooserList = PublicationForm::timeChooserEntries();

    QSettings settings;
    m_timeChooserIndex = settings.value(TimeChooserIndexKey, DefaultTimeChooserIndex).toInt();
    m_eventDate = settings.value(EventDateKey, QDate::currentDate()).toDate();
    m_url = settings.value(UrlKey, QString::fromLatin1(MerloxIdentity::DefaultPublicationUrl)).toString();
    m_eventName = settings.value(EventNameKey, QString()).toString();
    m_userId = settings.value(UserNameKey, QString()).toString();

    readPassword();
}

Cloud::~Cloud() = default;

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

void Cloud::readPassword()
{
    const PasswordStore store;
    const PasswordStore::Result stored = store.read();
    if (stored.ok())
        m_password = stored.password;
    else if (stored.outcome == PasswordStore::Result::Failed)
        qDebug().noquote()
            << QStringLiteral("Credential store unavailable, the password will not be kept: %1").arg(stored.error);

    QSettings settings;
    if (!settings.contains(LegacyPasswordKey))
        return;
    const QString legacy = settings.value(LegacyPasswordKey).toString();
    if (legacy.isEmpty()) {
        settings.remove(LegacyPasswordKey);
        return;
    }
    m_password = legacy;
    // The clear copy goes only once the credential store holds the password,
    // so that no run loses it.
    if (stored.outcome == PasswordStore::Result::Failed)
        return;
    const PasswordStore::Result moved = store.write(legacy);
    if (moved.ok())
        settings.remove(LegacyPasswordKey);
    else
        qDebug().noquote() << QStringLiteral("Credential store refused the kept password: %1").arg(moved.error);
}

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
}

void Cloud::setPassword(QString password)
{
    const PasswordStore::Result stored = PasswordStore().write(password);
    if (stored.ok()) {
        // A clear copy left by an earlier run would otherwise win over the
        // new password at the next start.
        QSettings settings;
        settings.remove(LegacyPasswordKey);
    } else {
        qDebug().noquote()
            << QStringLiteral("Credential store unavailable, the password will not be kept: %1").arg(stored.error);
        emit log(QStringLiteral("Trousseau indisponible: le mot de passe ne sera pas conservé après cette session."));
    }
    m_password = password;
    emit passwordChanged(password);
}

void Cloud::setUrl(QString url)
{
    {
        QSettings settings;
        settings.setValue(UrlKey, url);
    }
    m_url = url;
    emit urlChanged(url);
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

void Cloud::refuse(const QString &logText, const QString &title, const QString &content)
{
    m_linkStatus = -1;
    emit linkStatusChanged(-1);
    emit log(logText);
    emit logError(-1, title, content);
}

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

QByteArray Cloud::accountFields() const
{
    return QByteArrayLiteral("username=") + formEncode(m_userId) + QByteArrayLiteral("&password=")
        + formEncode(m_password);
}

void Cloud::setBacklog(std::shared_ptr<DocumentBacklog> backlog)
{
    m_backlog = std::move(backlog);
}

void Cloud::documentDone()
{
    if (m_backlog)
        m_backlog->remove();
}

QNetworkReply *Cloud::post(const QString &path, const QByteArray &body)
{
    // Joined as written: the operator's URL decides about slashes.
    QNetworkRequest request(QUrl(m_url + path, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return m_manager->post(request, body);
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
    const QByteArray body = accountFields() + QByteArrayLiteral("&eventname=") + formEncode(m_eventName)
        + QByteArrayLiteral("&eventdate=") + formEncode(dateText + QLatin1Char(' ') + timeText);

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

void Cloud::postJsonDoc(QJsonDocument jsonDoc)
{
    if (!accountIsComplete()) {
        documentDone();
        return;
    }
    const QByteArray compact = PublicationForm::compactJson(jsonDoc);
    qDebug().noquote() << QString::fromUtf8(compact);

    const QString path = PublicationForm::documentPath(jsonDoc);
    if (path.isEmpty()) {
        qDebug() << "Unknown document type";
        documentDone();
        return;
    }
    QNetworkReply *reply = post(path, PublicationForm::documentBody(accountFields(), compact));
    if (m_backlog)
        connect(reply, &QNetworkReply::finished, this, &Cloud::documentDone);
    emit log(QStringLiteral("Envoi des données sur internet..."));
}

void Cloud::replyFinished(QNetworkReply *reply)
{
    // No HTTP status means no answer arrived at all: no connection, unknown
    // host, failed TLS handshake, time-out.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply given up on by the time-out is closed already.
    const QString body = reply->isOpen() ? QString::fromUtf8(reply->readAll()) : QString();

    qDebug().noquote() << body;
    if (!body.isEmpty())
        emit log(body);
    qDebug().noquote() << QStringLiteral("Return code: %1").arg(status);

    switch (status) {
    case 0:
        emit log(QStringLiteral("Les données n'ont pas été postées. Impossible de sortir sur internet."));
        m_linkStatus = -1;
        emit linkStatusChanged(-1);
        emit logError(-1, QStringLiteral("Problème réseau"),
                      QStringLiteral("Impossible de sortir sur internet. Vérifiez que cet ordinateur est connecté à "
                                     "internet."));
        break;
    case 401:
        m_linkStatus = 0;
        emit linkStatusChanged(0);
        emit log(QStringLiteral("Mauvais identifiants."));
        emit logError(0, QStringLiteral("Problème identifiants"),
                      QStringLiteral("Vous n'êtes pas autorisés à poster sous cet identifiant ou le mot de passe "
                                     "n'est pas valide."));
        break;
    case 404: {
        const QString url = reply->url().toDisplayString();
        m_linkStatus = 0;
        emit linkStatusChanged(0);
        emit log(QStringLiteral("Impossible de trouver l'URL %0").arg(url));
        emit logError(0, QStringLiteral("Adresse introuvable"), url);
        break;
    }
    case 200:
        m_linkStatus = 1;
        emit linkStatusChanged(1);
        emit log(QStringLiteral("Réponse du site web MERLOX: OK"));
        break;
    default:
        m_linkStatus = 1;
        emit linkStatusChanged(1);
        emit log(
            QStringLiteral("Réponse du site web MERLOX: %0:%1").arg(QString::number(status), reply->errorString()));
        break;
    }

    reply->deleteLater();
}
