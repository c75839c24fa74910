#pragma once

#include <QJsonDocument>
#include <QObject>
#include <QString>

// The link to the scoring server: connects on request, cuts the stream into
// frames and emits each parsed document.
class MERLOX : public QObject
{
    Q_OBJECT

public:
    MERLOX();
    ~MERLOX() override;

signals:
    void jsonDocUpdate(QJsonDocument jsonDoc);
    void log(QString logString);
    void logError(int icon, QString title, QString content);
    void connected();
    void disconnected();

public slots:
    void onServerAddressChanged(QString host, int port);
    void connectToServer();
    void disconnectFromServer();
};
