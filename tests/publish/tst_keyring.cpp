#include "publish/eventaccount.h"
#include "publish/passwordstore.h"
#include "publish/publisher.h"
#include "credentialentry.h"
#include "recorder.h"
#include "sitestandin.h"

#include <QDir>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

namespace {

const QString User = QStringLiteral("bridge");
const char RankingDocument[] = R"({"dataType":"ranking","n":1})";
const QStringList SentAndTaken = {QStringLiteral("log:Envoi des données sur internet..."), QStringLiteral("log:OK"),
                                  QStringLiteral("status:1"), QStringLiteral("log:Réponse du site web MERLOX: OK")};

// The account part of the one request the site received.
QString postedAccount(const SiteStandin &site)
{
    const QList<QJsonObject> requests = site.requests();
    if (requests.size() != 1)
        return QStringLiteral("<%1 requests>").arg(requests.size());
    const QString body = requests.first().value("body").toString();
    return body.left(body.indexOf(QLatin1String("&data=")));
}

QString accountFields(const QString &password)
{
    return QStringLiteral("username=bridge&password=") + QString::fromLatin1(QUrl::toPercentEncoding(password));
}

} // namespace

// Against the platform's real credential store: on Linux a private session
// bus with an unlocked gnome-keyring, given by the sandbox; under Wine the
// Credential Manager of the test's own Wine prefix.
class TestKeyring : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void passwordKeptInTheStoreOnly_data();
    void passwordKeptInTheStoreOnly();
    void laterPasswordReplacesTheEntry();
    void legacyPasswordMovedOnce();
    void typedPasswordOutranksALateRead();
    void documentsWaitForTheKeptPassword();
    void documentsWaitForThePasswordBeingStored();
};

void TestKeyring::initTestCase()
{
    useTestSettingsIdentity();
    QVERIFY2(qEnvironmentVariableIsSet("MERLOX_TEST_KEYRING"), "run through tests/sandbox.sh --keyring");
    QCOMPARE(PasswordStore::service(), QStringLiteral("MERLOXCloud_qe"));
    QCOMPARE(PasswordStore::key(), QStringLiteral("password"));
}

void TestKeyring::init()
{
    QSettings().clear();
    // Documents an earlier case left waiting would go out in this one.
    QDir(Publisher::defaultQueueFolder()).removeRecursively();
}

void TestKeyring::passwordKeptInTheStoreOnly_data()
{
    QTest::addColumn<QString>("secret");

    QTest::newRow("plain") << QStringLiteral("keyring-Secret-41");
    QTest::newRow("form characters and accents") << QString::fromUtf8("k&y=r+ng é\xF0\x9F\x98\x80");
    QTest::newRow("empty") << QString();
}

void TestKeyring::passwordKeptInTheStoreOnly()
{
    QFETCH(QString, secret);
    ConsoleCapture console;
    {
        EventAccount cloud;
        AccountRecorder recorder(&cloud);
        cloud.setPassword(secret);
        QTRY_VERIFY(!cloud.credentialStoreBusy());
        QCOMPARE(recorder.events, QStringList());
        QCOMPARE(cloud.password(), secret);
    }
    EventAccount next;
    QTRY_VERIFY(!next.credentialStoreBusy());
    QCOMPARE(next.password(), secret);
    QCOMPARE(lookUpCredentialEntry(), secret);
    QVERIFY(!QSettings().contains(QStringLiteral("password")));
    if (!secret.isEmpty()) {
        // The keyring's own file is encrypted: no clear copy anywhere.
        QCOMPARE(filesHolding(secret.toUtf8()), QStringList());
        QCOMPARE(console.lines().filter(secret), QStringList());
    }
}

void TestKeyring::laterPasswordReplacesTheEntry()
{
    EventAccount cloud;
    // The second is typed while the first is being stored.
    cloud.setPassword(QStringLiteral("first-Secret"));
    cloud.setPassword(QStringLiteral("second-Secret"));
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    QCOMPARE(cloud.password(), QStringLiteral("second-Secret"));
    EventAccount next;
    QTRY_VERIFY(!next.credentialStoreBusy());
    QCOMPARE(next.password(), QStringLiteral("second-Secret"));
}

void TestKeyring::legacyPasswordMovedOnce()
{
    EventAccount before;
    before.setPassword(QStringLiteral("stored-Secret"));
    QSettings().setValue(QStringLiteral("password"), QStringLiteral("legacy-Secret"));

    EventAccount first;
    QCOMPARE(first.password(), QStringLiteral("legacy-Secret"));
    QTRY_VERIFY(!first.credentialStoreBusy());
    QCOMPARE(first.password(), QStringLiteral("legacy-Secret"));
    QVERIFY(!QSettings().contains(QStringLiteral("password")));
    QCOMPARE(lookUpCredentialEntry(), QStringLiteral("legacy-Secret"));

    EventAccount second;
    QTRY_VERIFY(!second.credentialStoreBusy());
    QCOMPARE(second.password(), QStringLiteral("legacy-Secret"));
    QCOMPARE(filesHolding("legacy-Secret"), QStringList());
}

void TestKeyring::typedPasswordOutranksALateRead()
{
    {
        EventAccount earlier;
        earlier.setPassword(QStringLiteral("kept-Secret"));
        QTRY_VERIFY(!earlier.credentialStoreBusy());
    }
    EventAccount cloud;
    QSignalSpy changed(&cloud, &EventAccount::passwordChanged);
    // Typed before the store could tell the kept one.
    cloud.setPassword(QStringLiteral("typed-Secret"));
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    QCOMPARE(cloud.password(), QStringLiteral("typed-Secret"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(lookUpCredentialEntry(), QStringLiteral("typed-Secret"));
}

void TestKeyring::documentsWaitForTheKeptPassword()
{
    const QString secret = QStringLiteral("kept-Secret-2");
    SiteStandin site(User, secret);
    QVERIFY(site.isRunning());
    {
        EventAccount earlier;
        earlier.setUrl(site.url());
        earlier.setUserId(User);
        earlier.setPassword(secret);
        QTRY_VERIFY(!earlier.credentialStoreBusy());
    }

    EventAccount cloud;
    QCOMPARE(cloud.password(), QString());
    AccountRecorder recorder(&cloud);
    connect(&cloud, &EventAccount::passwordChanged, &recorder,
            [&] { recorder.events << QStringLiteral("password read"); });
    // Before the store has told the password: no call for a missing one.
    cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(RankingDocument));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 1 + SentAndTaken.size(), 10000);
    QCOMPARE(recorder.events, QStringList {"password read"} + SentAndTaken);
    QCOMPARE(cloud.password(), secret);
    QCOMPARE(postedAccount(site), accountFields(secret));
}

void TestKeyring::documentsWaitForThePasswordBeingStored()
{
    const QString secret = QStringLiteral("new-Secret-3");
    SiteStandin site(User, secret);
    QVERIFY(site.isRunning());
    EventAccount cloud;
    cloud.setUrl(site.url());
    cloud.setUserId(User);
    cloud.setPassword(QStringLiteral("old-Secret-3"));
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    AccountRecorder recorder(&cloud);
    connect(&cloud, &EventAccount::credentialStoreBusyChanged, &recorder, [&](bool busy) {
        if (!busy)
            recorder.events << QStringLiteral("stored");
    });

    cloud.setPassword(secret);
    cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(RankingDocument));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 1 + SentAndTaken.size(), 10000);
    QCOMPARE(recorder.events, QStringList {"stored"} + SentAndTaken);
    QCOMPARE(postedAccount(site), accountFields(secret));
    QCOMPARE(lookUpCredentialEntry(), secret);
}

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
