#pragma once

#include <QObject>
#include <QString>
#include <QTime>

// The user interface's bridge to the workers: holds the announced scoring
// server address and relays the workers' reports and the operator's
// connection requests (the relaying itself is wired by start-up).
//
// It also holds the position of the connection switch, the operator's
// wish that the link be up, which the link follows by itself; once
// keepLinkSwitch() has run, the position is kept between runs.
class ViewController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString merloxHost READ merloxHost NOTIFY merloxHostChanged)
    Q_PROPERTY(int merloxPort READ merloxPort NOTIFY merloxPortChanged)
    Q_PROPERTY(bool linkWanted READ linkWanted NOTIFY linkWantedChanged)

public:
    explicit ViewController(QObject *parent = nullptr);
    ~ViewController() override;

    QString merloxHost() const;
    int merloxPort() const;
    bool linkWanted() const { return m_linkWanted; }

    // The settings key of the switch's position.
    static constexpr const char *LinkSwitchKey = "linkSwitchOn";
    // Takes the switch's position from the settings store, where each
    // change goes from now on, and asks the link to connect when it is on.
    // Start-up calls it once the link is wired.
    void keepLinkSwitch();

signals:
    void merloxHostChanged(QString merloxHost);
    void merloxPortChanged(int merloxPort);
    void linkWantedChanged(bool linkWanted);
    void disconnected();
    void connected();
    // A status line, stamped with the local time it reaches the log.
    void log(QString logString);
    // A status line stamped where it was told.
    void logAt(QTime stamp, QString logString);
    // `icon` is a StatusCodes::PopupIcon; the popup box compares it as a
    // number.
    void logError(int icon, QString title, QString content);
    void connectToServer();
    void disconnectFromServer();

public slots:
    void onServerAddressChanged(QString host, int port);
    // The operator moved the switch: the link is asked to follow.
    void setLinkWanted(bool on);

private:
    QString m_merloxHost;
    int m_merloxPort = 0;
    bool m_linkWanted = false;
    bool m_keepsLinkSwitch = false;
};
