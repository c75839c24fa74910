#include "cloud.h"
#include "keyringdaemon.h"
#include "passwordstore.h"
#include "recorder.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

const QString NoStoreLine
    = QStringLiteral("log:Trousseau indisponible: le mot de passe ne sera pas conservé après cette session.");

// Takes the credential store's bus name and never answers: what a keyring
// that waits on an unlock prompt looks like from here.
class SilentStore : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return QString(); }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        ++calls;
        return true;
    }
    int calls = 0;
};


} // namespace

// On a session bus of its own where nothing is activated: no Secret Service
// unless the test puts one there.
class TestKeyringFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    // First: the credential store client keeps its session with the first
    // service it meets for the whole process.
    void lockedKeyringRefusesToStore();
    void noSecretServiceOnTheBus();
    void storeThatNeverAnswersIsGivenUp();
};

void TestKeyringFaults::initTestCase()
{
    useTestSettingsIdentity();
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void TestKeyringFaults::init()
{
    QSettings().clear();
}

void TestKeyringFaults::noSecretServiceOnTheBus()
{
    const PasswordStore::Result read = PasswordStore().read();
    QCOMPARE(read.outcome, PasswordStore::Result::Failed);
    QVERIFY2(read.error.contains(QStringLiteral("org.freedesktop.secrets")), qPrintable(read.error));

    QSettings().setValue(QStringLiteral("password"), QStringLiteral("legacy-Secret"));
    Cloud cloud;
    QCOMPARE(cloud.password(), QStringLiteral("legacy-Secret"));
    QVERIFY(QSettings().contains(QStringLiteral("password")));

    CloudRecorder recorder(&cloud);
    cloud.setPassword(QStringLiteral("new-Secret"));
    QCOMPARE(recorder.events, QStringList({NoStoreLine}));
    QCOMPARE(cloud.password(), QStringLiteral("new-Secret"));
    QCOMPARE(filesHolding("new-Secret"), QStringList());
}

void TestKeyringFaults::storeThatNeverAnswersIsGivenUp()
{
    SilentStore silent;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent"));
    QVERIFY(bus.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.secrets")));

    const PasswordStore store(300);
    const PasswordStore::Result read = store.read();
    QCOMPARE(read.outcome, PasswordStore::Result::Failed);
    QCOMPARE(read.error, QStringLiteral("no answer from the credential store within 300 ms"));
    const PasswordStore::Result write = store.write(QStringLiteral("unheard-Secret"));
    QCOMPARE(write.outcome, PasswordStore::Result::Failed);
    QVERIFY(silent.calls > 0);

    bus.unregisterService(QStringLiteral("org.freedesktop.secrets"));
    QDBusConnection::disconnectFromBus(QStringLiteral("silent"));
}

void TestKeyringFaults::lockedKeyringRefusesToStore()
{
    {
        KeyringDaemon unlocked("keyring-pw");
        QTRY_VERIFY_WITH_TIMEOUT(secretServiceOnTheBus(), 10000);
        // Filled from another process: this one must meet the keyring first
        // when it is locked.
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("store"), QStringLiteral("--label=MERLOXCloud_qe"), QStringLiteral("server"),
                    QStringLiteral("MERLOXCloud_qe"), QStringLiteral("user"), QStringLiteral("password")});
        QVERIFY(tool.waitForStarted(5000));
        tool.write("stored-Secret");
        tool.closeWriteChannel();
        QVERIFY(tool.waitForFinished(10000));
        QCOMPARE(tool.exitCode(), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!secretServiceOnTheBus(), 10000);

    // Started again without its password, and with no prompt on this bus to
    // ask the operator for it: the keyring stays locked.
    KeyringDaemon locked;
    QTRY_VERIFY_WITH_TIMEOUT(secretServiceOnTheBus(), 10000);
    // A locked entry cannot be told from a missing one.
    QCOMPARE(PasswordStore().read().outcome, PasswordStore::Result::NotFound);

    QSettings().setValue(QStringLiteral("password"), QStringLiteral("legacy-Secret"));
    Cloud cloud;
    QCOMPARE(cloud.password(), QStringLiteral("legacy-Secret"));
    QCOMPARE(QSettings().value(QStringLiteral("password")).toString(), QStringLiteral("legacy-Secret"));

    CloudRecorder recorder(&cloud);
    cloud.setPassword(QStringLiteral("new-Secret"));
    QCOMPARE(recorder.events, QStringList({NoStoreLine}));
    QCOMPARE(cloud.password(), QStringLiteral("new-Secret"));
}

int main(int argc, char **argv)
{
    reexecOnBareSessionBus(argc, argv);
    QCoreApplication app(argc, argv);
    TestKeyringFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keyringfaults.moc"
