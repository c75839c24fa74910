#pragma once

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>

// Stands in for the event account in front of the interface documents: the same
// properties and slots, with every slot call written to a journal that the
// tests read ("setEventName:text", "publish", ...).
class FakeEventAccount : public QObject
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
    Q_PROPERTY(int waitingCount READ waitingCount NOTIFY waitingCountChanged)

public:
    explicit FakeEventAccount(QStringList *journal);

    int linkStatus() const { return m_linkStatus; }
    QStringList timeChooserList() const { return m_timeChooserList; }
    int timeChooserIndex() const { return m_timeChooserIndex; }
    QDate eventDate() const { return m_eventDate; }
    QString url() const { return m_url; }
    QString userId() const { return m_userId; }
    QString password() const { return m_password; }
    QString eventName() const { return m_eventName; }
    int waitingCount() const { return m_waitingCount; }

    // Test hooks: values as if read from earlier runs, and the outcome of a
    // request. Not journaled.
    void preset(const QString &eventName, const QDate &eventDate, int timeChooserIndex, const QString &url,
                const QString &userId, const QString &password);
    void changeLinkStatus(int status);
    // The kept password, as the credential store answers after the window
    // was built.
    void passwordFromStore(const QString &password)
    {
        m_password = password;
        emit passwordChanged(password);
    }
    void changeWaitingCount(int count)
    {
        m_waitingCount = count;
        emit waitingCountChanged(count);
    }

    Q_INVOKABLE QString formEncoded(const QString &value) const;
    Q_INVOKABLE QString defaultPublicationUrl() const;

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
    void setTimeChooserIndex(int index);
    void setEventDate(QDate date);
    void setUserId(QString userId);
    void setPassword(QString password);
    void setUrl(QString url);
    void setEventName(QString eventName);
    void publish();
    void hide();

private:
    QStringList *m_journal;
    int m_linkStatus = -1;
    QStringList m_timeChooserList;
    int m_timeChooserIndex = 12;
    QDate m_eventDate;
    QString m_url;
    QString m_userId;
    QString m_password;
    QString m_eventName;
    int m_waitingCount = 0;
};
