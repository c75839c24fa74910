// One run of the bridge as far as the web-site password goes: the publisher
// reads the kept values; when MERLOX_TYPED_PASSWORD is set, the operator
// types that password once the kept one has been read. Prints the publisher's status lines and a digest of
// the password it holds at the end (never the password itself).

#include "publish/eventaccount.h"
#include "common/identity.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(MerloxIdentity::OrganisationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(MerloxIdentity::OrganisationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(MerloxIdentity::ApplicationName));

    EventAccount cloud;
    QObject::connect(&cloud, &EventAccount::log,
                     [](const QString &line) { std::printf("log:%s\n", line.toUtf8().constData()); });
    // The operator types once the store has told the kept password; the run
    // ends once the store has answered everything asked of it.
    bool typing = qEnvironmentVariableIsSet("MERLOX_TYPED_PASSWORD");
    QObject::connect(&cloud, &EventAccount::credentialStoreBusyChanged, &app, [&](bool busy) {
        if (busy)
            return;
        if (typing) {
            typing = false;
            QMetaObject::invokeMethod(
                &cloud, [&] { cloud.setPassword(qEnvironmentVariable("MERLOX_TYPED_PASSWORD")); },
                Qt::QueuedConnection);
            return;
        }
        QCoreApplication::quit();
    });
    QCoreApplication::exec();

    const QByteArray held = cloud.password().isEmpty()
        ? QByteArray()
        : QCryptographicHash::hash(cloud.password().toUtf8(), QCryptographicHash::Sha256).toHex();
    std::printf("password:%s\n", held.constData());
    return 0;
}
