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

    // For the interface's PDF upload page: the same form serializer as the
    // request bodies, and the fixed default publication URL.
    Q_INVOKABLE QString formEncoded(const QString &value) const;
    Q_INVOKABLE QString defaultPublicationUrl() const;

signals:
    void log(QString logString);
    void logError(int icon, QString title, QString content);

public slots:
    void postJsonDoc(QJsonDocument jsonDoc);
};
