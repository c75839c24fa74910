#include "publish/eventaccount.h"
#include "keyringdaemon.h"
#include "publish/passwordstore.h"
#include "publish/publisher.h"
#include "recorder.h"
#include "sitestandin.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// The store's answer to a read, once it came.
PasswordStore::Result readStore()
{
    QObject context;
    std::optional<PasswordStore::Result> answer;
    PasswordStore::read(&context, [&](const PasswordStore::Result &result) { answer = result; });
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, 10000))
        qWarning("the credential store did not answer a read");
    return answer.value_or(PasswordStore::Result {});
}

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
    void storeThatNeverAnswersHoldsNothingBack();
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
    const PasswordStore::Result read = readStore();
    QCOMPARE(read.outcome, PasswordStore::Result::Failed);
    // The bus answers that nobody provides the service, by its name, or by
    // the unique name of the keyring that just went (the previous case's)
    // when the client has not yet heard of its going.
    QVERIFY2(read.error.contains(QStringLiteral("org.freedesktop.secrets"))
                     || read.error.contains(QStringLiteral("was not provided by any .service files")),
             qPrintable(read.error));

    QSettings().setValue(QStringLiteral("password"), QStringLiteral("legacy-Secret"));
    EventAccount cloud;
    QCOMPARE(cloud.password(), QStringLiteral("legacy-Secret"));
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    QCOMPARE(cloud.password(), QStringLiteral("legacy-Secret"));
    QVERIFY(QSettings().contains(QStringLiteral("password")));

    AccountRecorder recorder(&cloud);
    cloud.setPassword(QStringLiteral("new-Secret"));
    QTRY_COMPARE(recorder.events, QStringList({NoStoreLine}));
    QCOMPARE(cloud.password(), QStringLiteral("new-Secret"));
    QCOMPARE(filesHolding("new-Secret"), QStringList());
}

void TestKeyringFaults::storeThatNeverAnswersHoldsNothingBack()
{
    SilentStore silent;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent"));
    QVERIFY(bus.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.secrets")));

    // The window is built right after the publisher: the event loop must run
    // while the store keeps its answer.
    bool loopRan = false;
    QTimer::singleShot(0, [&] { loopRan = true; });
    QTemporaryDir queue;
    EventAccount cloud(queue.path());
    QVERIFY(!loopRan);
    QTRY_VERIFY(loopRan && silent.calls > 0);
    QVERIFY(cloud.credentialStoreBusy());
    QCOMPARE(cloud.password(), QString());

    // A typed password is waited for in the store only so long; then the
    // documents go with it.
    const QString secret = QStringLiteral("unheard-Secret");
    SiteStandin site(QStringLiteral("bridge"), secret);
    QVERIFY(site.isRunning());
    cloud.setCredentialStoreWait(300);
    cloud.setUrl(site.url());
    cloud.setUserId(QStringLiteral("bridge"));
    cloud.setPassword(secret);
    AccountRecorder recorder(&cloud);
    cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(R"({"dataType":"ranking"})"));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.events.contains(QStringLiteral("status:1")), 10000);
    QVERIFY(cloud.credentialStoreBusy());
    QCOMPARE(site.requests().size(), 1);
    QVERIFY(site.requests().first().value("body").toString().startsWith(
        QStringLiteral("username=bridge&password=unheard-Secret&data=")));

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
    QCOMPARE(readStore().outcome, PasswordStore::Result::NotFound);

    QSettings().setValue(QStringLiteral("password"), QStringLiteral("legacy-Secret"));
    EventAccount cloud;
    QCOMPARE(cloud.password(), QStringLiteral("legacy-Secret"));
    // The store refuses to take it: the clear copy stays.
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    QCOMPARE(cloud.password(), QStringLiteral("legacy-Secret"));
    QCOMPARE(QSettings().value(QStringLiteral("password")).toString(), QStringLiteral("legacy-Secret"));

    AccountRecorder recorder(&cloud);
    cloud.setPassword(QStringLiteral("new-Secret"));
    QTRY_COMPARE(recorder.events, QStringList({NoStoreLine}));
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
