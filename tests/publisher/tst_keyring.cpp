/*
 * Checks that a password set on one object reaches the desktop's keyring and no clear copy stays
 * behind, and that an older copy in the settings is moved there. The tests write through one Cloud
 * and read through a fresh one, so the value has to come from storage; an outside tool and a
 * search through files confirm where it lies. Settings are cleared before each test, but the
 * keyring entry is not.
 */
#include "cloud.h"
#include "passwordstore.h"
#include "recorder.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

namespace {

// What the desktop's own tools find under the entry's name.
QString lookUpEntry()
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("MERLOXCloud_qe"),
                QStringLiteral("user"), QStringLiteral("password")});
    // Also reached when the tool cannot be started. The text differs from empty output, so a
    // failure does not pass for an empty password.
    if (!tool.waitForFinished(10000))
        return QStringLiteral("<no answer>");
    return QString::fromUtf8(tool.readAllStandardOutput());
}

} // namespace

// Against a real Secret Service: a private session bus with an unlocked
// gnome-keyring, given by the sandbox.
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
};

void TestKeyring::initTestCase()
{
    useTestSettingsIdentity();
    // A failure here makes Qt Test skip the test functions, so none of them writes to the keyring
    // of an ordinary session.
    QVERIFY2(qEnvironmentVariableIsSet("MERLOX_TEST_KEYRING"), "run through tests/sandbox.sh --keyring");
    QCOMPARE(PasswordStore::service(), QStringLiteral("MERLOXCloud_qe"));
    QCOMPARE(PasswordStore::key(), QStringLiteral("password"));
}

void TestKeyring::init()
{
    QSettings().clear();
}

void TestKeyring::passwordKeptInTheStoreOnly_data()
{
    QTest::addColumn<QString>("secret");

    QTest::newRow("plain") << QStringLiteral("keyring-Secret-41");
    // '&', '=' and '+' have a meaning in form encoding; the last character takes four bytes in
    // UTF-8 and two units in a QString.
    QTest::newRow("form characters and accents") << QString::fromUtf8("k&y=r+ng é\xF0\x9F\x98\x80");
    QTest::newRow("empty") << QString();
}

void TestKeyring::passwordKeptInTheStoreOnly()
{
    QFETCH(QString, secret);
    ConsoleCapture console;
    {
        Cloud cloud;
        CloudRecorder recorder(&cloud);
        cloud.setPassword(secret);
        QCOMPARE(recorder.events, QStringList());
        QCOMPARE(cloud.password(), secret);
    }
    Cloud next;
    QCOMPARE(next.password(), secret);
    QCOMPARE(lookUpEntry(), secret);
    QVERIFY(!QSettings().contains(QStringLiteral("password")));
    // An empty string is found in any text, so the searches below would match everything.
    if (!secret.isEmpty()) {
        // The keyring's own file is encrypted: no clear copy anywhere.
        QCOMPARE(filesHolding(secret.toUtf8()), QStringList());
        QCOMPARE(console.lines().filter(secret), QStringList());
    }
}

void TestKeyring::laterPasswordReplacesTheEntry()
{
    Cloud cloud;
    cloud.setPassword(QStringLiteral("first-Secret"));
    cloud.setPassword(QStringLiteral("second-Secret"));
    Cloud next;
    QCOMPARE(next.password(), QStringLiteral("second-Secret"));
}

void TestKeyring::legacyPasswordMovedOnce()
{
    Cloud before;
    before.setPassword(QStringLiteral("stored-Secret"));
    // Written after setPassword(), so two differing copies exist at once and the one in the
    // settings has to win.
    QSettings().setValue(QStringLiteral("password"), QStringLiteral("legacy-Secret"));

    Cloud first;
    QCOMPARE(first.password(), QStringLiteral("legacy-Secret"));
    QVERIFY(!QSettings().contains(QStringLiteral("password")));
    QCOMPARE(lookUpEntry(), QStringLiteral("legacy-Secret"));

    // The setting is gone by now, so this object can get the password only from the keyring.
    Cloud second;
    QCOMPARE(second.password(), QStringLiteral("legacy-Secret"));
    QCOMPARE(filesHolding("legacy-Secret"), QStringList());
}

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
