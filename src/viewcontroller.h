#pragma once

#include <QObject>
#include <QString>

// The user interface's bridge to the workers: holds the announced scoring
// server address and relays the workers' reports and the operator's
// connection requests (the relaying itself is wired by start-up).
class ViewController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString merloxHost READ merloxHost NOTIFY merloxHostChanged)
    Q_PROPERTY(int merloxPort READ merloxPort NOTIFY merloxPortChanged)

public:
    explicit ViewController(QObject *parent = nullptr);
    ~ViewController() override;

    QString merloxHost() const;
    int merloxPort() const;

signals:
    void merloxHostChanged(QString merloxHost);
    void merloxPortChanged(int merloxPort);
    void disconnected();
    void connected();
    void log(QString logString);
    // `icon` is a StatusCodes::PopupIcon; the popup box compares it as a
    // number.
    void logError(int icon, QString title, QString content);
    void connectToServer();
    void disconnectFromServer();

public slots:
    void onServerAddressChanged(QString host, int port);

private:
    QString m_merloxHost;
    int m_merloxPort = 0;
};
