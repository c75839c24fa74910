/*
 * Plays the event account for the interface tests: each slot writes its call to the test's
 * journal, then a setter keeps the value and emits its change signal for the interface's bindings.
 * No request is made; a test plays the outcome itself with changeLinkStatus().
 */
#include "fakeeventaccount.h"

#include "publish/formencoding.h"
#include "common/identity.h"

// The journal is not owned and not checked for null: it must outlive this object.
FakeEventAccount::FakeEventAccount(QStringList *journal)
    : m_journal(journal)
{
    // Quarter hours from "06h00" to "23h45", 18 * 4 = 72 entries. The default index 12 is (9 - 6)
    // * 4, so "09h00".
    for (int h = 6; h < 24; ++h)
        for (int m = 0; m < 60; m += 15)
            m_timeChooserList
                << QStringLiteral("%1h%2").arg(h, 2, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0'));
}

void FakeEventAccount::preset(const QString &eventName, const QDate &eventDate, int timeChooserIndex,
                              const QString &url, const QString &userId, const QString &password)
{
    // No signal is emitted, so bindings evaluated before this call keep the old values; call it
    // before the document is loaded.
    m_eventName = eventName;
    m_eventDate = eventDate;
    m_timeChooserIndex = timeChooserIndex;
    m_url = url;
    m_userId = userId;
    m_password = password;
}

void FakeEventAccount::changeLinkStatus(int status)
{
    m_linkStatus = status;
    emit linkStatusChanged(status);
}

QString FakeEventAccount::formEncoded(const QString &value) const
{
    return QString::fromLatin1(formEncode(value));
}

QString FakeEventAccount::defaultPublicationUrl() const
{
    return QString::fromLatin1(MerloxIdentity::DefaultPublicationUrl);
}

// The entry is written before the signal, so calls made by a handler land after it in the journal.
// An unchanged value is journaled and emitted again.
void FakeEventAccount::setTimeChooserIndex(int index)
{
    *m_journal << QStringLiteral("setTimeChooserIndex:%1").arg(index);
    m_timeChooserIndex = index;
    emit timeChooserIndexChanged(index);
}

void FakeEventAccount::setEventDate(QDate date)
{
    *m_journal << QStringLiteral("setEventDate:") + date.toString(Qt::ISODate);
    m_eventDate = date;
    emit eventDateChanged(date);
}

void FakeEventAccount::setUserId(QString userId)
{
    *m_journal << QStringLiteral("setUserId:") + userId;
    m_userId = userId;
    emit userIdChanged(userId);
}

void FakeEventAccount::setPassword(QString password)
{
    *m_journal << QStringLiteral("setPassword:") + password;
    m_password = password;
    emit passwordChanged(password);
}

void FakeEventAccount::setUrl(QString url)
{
    *m_journal << QStringLiteral("setUrl:") + url;
    m_url = url;
    emit urlChanged(url);
}

void FakeEventAccount::setEventName(QString eventName)
{
    *m_journal << QStringLiteral("setEventName:") + eventName;
    m_eventName = eventName;
    emit eventNameChanged(eventName);
}

// The entry carries no colon: Ui::calls() tells it from logged messages such as "debug:text" by
// that.
void FakeEventAccount::publish()
{
    *m_journal << QStringLiteral("publish");
}

void FakeEventAccount::hide()
{
    *m_journal << QStringLiteral("hide");
}
