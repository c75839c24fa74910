#include "keyringdaemon.h"
#include "recorder.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <climits>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

const QString NoStoreLine
    = QStringLiteral("log:Trousseau indisponible: le mot de passe ne sera pas conservé après cette session.");
const QByteArray KeyringPassword = "keyring-pw";


// What one run of the bridge showed: its status lines, and a digest of the
// password it held.
struct Run
{
    QStringList logs;
    QByteArray password;
};

QByteArray digest(const QString &password)
{
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex();
}

Run runBridge(const QString &typed = QString(), bool withBus = true)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!typed.isNull())
        env.insert(QStringLiteral("MERLOX_TYPED_PASSWORD"), typed);
    if (!withBus)
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(CREDENTIAL_RUN_PATH), QStringList());
    Run run;
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return run;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("password:"))
            run.password = line.mid(9);
        else if (!line.isEmpty())
            run.logs << QString::fromUtf8(line);
    }
    return run;
}

// Every place where a clear copy could end up: the settings and any file of
// the test's private home, configuration, data and runtime folders.
void checkNothingInClear(const QString &secret)
{
    QSettings settings;
    settings.sync();
    QVERIFY2(!settings.contains(QStringLiteral("password")), qPrintable(settings.fileName()));
    for (const QString &key : settings.allKeys())
        QVERIFY2(settings.value(key).toString() != secret, qPrintable(key));
    QCOMPARE(filesHolding(secret.toUtf8()), QStringList());
}

} // namespace

// Runs of the bridge, each a process of its own, on a session bus of the
// test's own where the credential store is there or not as the test says.
class TestCredentialFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void storeGoneForOneRun_data();
    void storeGoneForOneRun();
    void clearPasswordOfEarlierRunsWaitsForTheStore();
};

void TestCredentialFaults::initTestCase()
{
    useTestSettingsIdentity();
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QVERIFY(!secretServiceOnTheBus());
}

void TestCredentialFaults::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
}

void TestCredentialFaults::storeGoneForOneRun_data()
{
    QTest::addColumn<QString>("gone");
    QTest::addColumn<QString>("secret");

    // ASCII only, so that a clear copy would show byte for byte.
    QTest::newRow("keyring daemon not running") << "stopped"
                                                << "Faults-Secret-stopped-1";
    QTest::newRow("no session bus") << "no bus"
                                    << "Faults-Secret-nobus-2";
    QTest::newRow("keyring locked") << "locked"
                                    << "Faults-Secret-locked-3";
}

void TestCredentialFaults::storeGoneForOneRun()
{
    QFETCH(QString, gone);
    QFETCH(QString, secret);

    // First run: the operator types the password; the store keeps it.
    {
        KeyringDaemon store(KeyringPassword);
        QTRY_VERIFY_WITH_TIMEOUT(secretServiceOnTheBus(), 10000);
        const Run first = runBridge(secret);
        QCOMPARE(first.password, digest(secret));
        QCOMPARE(first.logs, QStringList());
        QCOMPARE(runBridge().password, digest(secret));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!secretServiceOnTheBus(), 10000);

    // Second run without the store: no password to show, and the operator
    // who types it again is told that it will not be kept.
    {
        std::unique_ptr<KeyringDaemon> locked;
        if (gone == QLatin1String("locked")) {
            locked.reset(new KeyringDaemon());
            QTRY_VERIFY_WITH_TIMEOUT(secretServiceOnTheBus(), 10000);
        }
        const bool withBus = gone != QLatin1String("no bus");
        const Run blind = runBridge(QString(), withBus);
        QCOMPARE(blind.password, QByteArray());
        QCOMPARE(blind.logs, QStringList());
        const Run retyped = runBridge(secret, withBus);
        QCOMPARE(retyped.password, digest(secret));
        QCOMPARE(retyped.logs, QStringList {NoStoreLine});
    }
    QTRY_VERIFY_WITH_TIMEOUT(!secretServiceOnTheBus(), 10000);
    checkNothingInClear(secret);
    if (QTest::currentTestFailed())
        return;

    // Third run, the store back: the password is still there.
    {
        KeyringDaemon store(KeyringPassword);
        QTRY_VERIFY_WITH_TIMEOUT(secretServiceOnTheBus(), 10000);
        QCOMPARE(runBridge().password, digest(secret));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!secretServiceOnTheBus(), 10000);
    checkNothingInClear(secret);
}

void TestCredentialFaults::clearPasswordOfEarlierRunsWaitsForTheStore()
{
    // An earlier version kept the password in the settings, in clear. While
    // the store is away the clear copy is all there is: it stays.
    const QString secret = QStringLiteral("Faults-Secret-legacy-4");
    {
        QSettings settings;
        settings.setValue(QStringLiteral("password"), secret);
        settings.sync();
    }
    QCOMPARE(runBridge().password, digest(secret));
    QCOMPARE(runBridge(QString(), false).password, digest(secret));

    // Once the store is back it takes the password and the clear copy goes.
    {
        KeyringDaemon store(KeyringPassword);
        QTRY_VERIFY_WITH_TIMEOUT(secretServiceOnTheBus(), 10000);
        QCOMPARE(runBridge().password, digest(secret));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!secretServiceOnTheBus(), 10000);
    checkNothingInClear(secret);
    {
        KeyringDaemon store(KeyringPassword);
        QTRY_VERIFY_WITH_TIMEOUT(secretServiceOnTheBus(), 10000);
        QCOMPARE(runBridge().password, digest(secret));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!secretServiceOnTheBus(), 10000);
}

int main(int argc, char **argv)
{
    reexecOnBareSessionBus(argc, argv);
    QCoreApplication app(argc, argv);
    TestCredentialFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_credentialfaults.moc"
