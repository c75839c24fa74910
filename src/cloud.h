#pragma once

#include <QJsonDocument>
#include <QObject>
#include <QString>

// The publisher: the event and account model, and the requests to the
// results web site.
class Cloud : public QObject
{
    Q_OBJECT

public:
    Cloud();
    ~Cloud() override;

signals:
    void log(QString logString);
    void logError(int icon, QString title, QString content);

public slots:
    void postJsonDoc(QJsonDocument jsonDoc);
};
