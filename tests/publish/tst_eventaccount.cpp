#include "publish/eventaccount.h"
#include "common/identity.h"
#include "publish/publisher.h"
#include "recorder.h"
#include "common/statuscodes.h"
#include "credentialentry.h"

#include <QDir>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QtTest>

namespace {

const QString UrlMissing = QStringLiteral("L'adresse web où poster les données n'est pas renseignée.");
const QString UserMissing = QStringLiteral("L'identifiant utilisateur n'est pas renseigné.");
const QString PasswordMissing = QStringLiteral("Le mot de passe est vide n'est pas renseigné.");
const QString NoStoreLine
    = QStringLiteral("log:Trousseau indisponible: le mot de passe ne sera pas conservé après cette session.");

QStringList report(const QString &line, const QString &title, const QString &content)
{
    return {QStringLiteral("status:-1"), QStringLiteral("log:") + line,
            QStringLiteral("popup:-1|%1|%2").arg(title, content)};
}

void callSetter(EventAccount &cloud, const QString &setter, const QVariant &value)
{
    if (setter == QLatin1String("setTimeChooserIndex"))
        cloud.setTimeChooserIndex(value.toInt());
    else if (setter == QLatin1String("setEventDate"))
        cloud.setEventDate(value.toDate());
    else if (setter == QLatin1String("setUserId"))
        cloud.setUserId(value.toString());
    else if (setter == QLatin1String("setUrl"))
        cloud.setUrl(value.toString());
    else if (setter == QLatin1String("setEventName"))
        cloud.setEventName(value.toString());
    else
        QFAIL("unknown setter");
}

} // namespace

class TestEventAccount : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstStartDefaults();
    void storedValuesAreReadBack_data();
    void storedValuesAreReadBack();
    void settersPersistAssignAndNotifyEveryTime_data();
    void settersPersistAssignAndNotifyEveryTime();
    void checksBeforeSending_data();
    void checksBeforeSending();
    void documentsWaitForThePasswordToldOnce();
    void withoutStorePasswordLastsForTheRunOnly();
    void legacyPasswordWithoutStore_data();
    void legacyPasswordWithoutStore();
    void typedPasswordReplacesTheClearCopy();
    void clearTextAddressIsPointedOut_data();
    void clearTextAddressIsPointedOut();
    void interfaceSeesThePublishersIndicatorAndQueue();
};

void TestEventAccount::initTestCase()
{
    useTestSettingsIdentity();
    QVERIFY2(!qEnvironmentVariableIsEmpty("MERLOX_TEST_SANDBOX"), "run through tests/sandbox.sh");
}

void TestEventAccount::init()
{
    QSettings().clear();
#ifdef Q_OS_WIN
    // The Credential Manager is always there and keeps what an earlier case
    // typed: each case starts without a kept password, as on Linux.
    removeCredentialEntry();
#endif
    // Documents an earlier case left waiting would go out in this one.
    QDir(Publisher::defaultQueueFolder()).removeRecursively();
}

void TestEventAccount::firstStartDefaults()
{
    EventAccount cloud;
    QCOMPARE(cloud.linkStatus(), -1);
    QCOMPARE(cloud.timeChooserIndex(), 12);
    QCOMPARE(cloud.timeChooserList().at(cloud.timeChooserIndex()), QStringLiteral("09h00"));
    QCOMPARE(cloud.eventDate(), QDate::currentDate());
    QCOMPARE(cloud.url(), QStringLiteral("https://merlox.example/merlox"));
    QCOMPARE(cloud.eventName(), QString());
    QCOMPARE(cloud.userId(), QString());
    QCOMPARE(cloud.password(), QString());
    // Defaults are not written back.
    QCOMPARE(QSettings().allKeys(), QStringList());

    // The address field's example is the first-start address, whatever
    // address the operator has typed since.
    cloud.setUrl(QStringLiteral("http://site.test/merlox"));
    QCOMPARE(cloud.defaultPublicationUrl(), QStringLiteral("https://merlox.example/merlox"));
}

void TestEventAccount::storedValuesAreReadBack_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("index outside the list")
        << "timeChooserIndex" << QVariant(-1) << QByteArray("timeChooserIndex") << QVariant(-1);
    QTest::newRow("index not a number") << "timeChooserIndex" << QVariant("abc") << QByteArray("timeChooserIndex")
                                        << QVariant(0);
    QTest::newRow("date") << "eventDate" << QVariant(QDate(2024, 6, 15)) << QByteArray("eventDate")
                          << QVariant(QDate(2024, 6, 15));
    QTest::newRow("date not a date") << "eventDate" << QVariant("garbage") << QByteArray("eventDate")
                                     << QVariant(QDate());
    QTest::newRow("url with trailing slash")
        << "url" << QVariant("http://site.test/merlox/") << QByteArray("url") << QVariant("http://site.test/merlox/");
    QTest::newRow("event name") << "eventname" << QVariant(QString::fromUtf8("Tournoi d'été"))
                                << QByteArray("eventName") << QVariant(QString::fromUtf8("Tournoi d'été"));
    QTest::newRow("user name") << "username" << QVariant("bridge") << QByteArray("userId") << QVariant("bridge");
}

void TestEventAccount::storedValuesAreReadBack()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);

    QSettings().setValue(key, stored);
    EventAccount cloud;
    QCOMPARE(cloud.property(property.constData()), expected);
}

void TestEventAccount::settersPersistAssignAndNotifyEveryTime_data()
{
    QTest::addColumn<QString>("setter");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");

    QTest::newRow("index, not validated")
        << "setTimeChooserIndex" << QByteArray("timeChooserIndex") << "timeChooserIndex" << QVariant(-1);
    QTest::newRow("date") << "setEventDate" << QByteArray("eventDate") << "eventDate" << QVariant(QDate(2024, 6, 15));
    QTest::newRow("user id") << "setUserId" << QByteArray("userId") << "username" << QVariant("bridge");
    QTest::newRow("url without scheme, not validated")
        << "setUrl" << QByteArray("url") << "url" << QVariant("site.test/merlox");
    QTest::newRow("empty event name") << "setEventName" << QByteArray("eventName") << "eventname"
                                      << QVariant(QString(""));
}

void TestEventAccount::settersPersistAssignAndNotifyEveryTime()
{
    QFETCH(QString, setter);
    QFETCH(QByteArray, property);
    QFETCH(QString, key);
    QFETCH(QVariant, value);

    EventAccount cloud;
    AccountRecorder recorder(&cloud);
    const QMetaProperty meta = cloud.metaObject()->property(cloud.metaObject()->indexOfProperty(property.constData()));
    // What a binding on the property sees when the change signal arrives.
    QList<QPair<QVariant, QVariant>> seen;
    QSignalSpy spy(&cloud, meta.notifySignal());

    auto snapshot = [&] { seen.append({cloud.property(property.constData()), QSettings().value(key)}); };
    if (setter == QLatin1String("setTimeChooserIndex"))
        connect(&cloud, &EventAccount::timeChooserIndexChanged, snapshot);
    else if (setter == QLatin1String("setEventDate"))
        connect(&cloud, &EventAccount::eventDateChanged, snapshot);
    else if (setter == QLatin1String("setUserId"))
        connect(&cloud, &EventAccount::userIdChanged, snapshot);
    else if (setter == QLatin1String("setUrl"))
        connect(&cloud, &EventAccount::urlChanged, snapshot);
    else
        connect(&cloud, &EventAccount::eventNameChanged, snapshot);

    callSetter(cloud, setter, value);
    callSetter(cloud, setter, value);

    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0), value);
    QCOMPARE(seen.size(), 2);
    for (const auto &s : qAsConst(seen)) {
        QCOMPARE(s.first, value);
        QCOMPARE(s.second, value);
    }
    // No setter sends anything or touches the publication indicator.
    QCOMPARE(recorder.events, QStringList());

    EventAccount next;
    QCOMPARE(next.property(property.constData()), value);
}

void TestEventAccount::checksBeforeSending_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("eventName");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("all empty: only the address, once")
        << ""
        << ""
        << ""
        << ""
        << "publish" << report(UrlMissing, QStringLiteral("Adresse manquante"), UrlMissing);
    QTest::newRow("only the password empty")
        << "http://127.0.0.1:9/merlox"
        << "bridge"
        << ""
        << "Tournoi"
        << "hide" << report(PasswordMissing, QStringLiteral("Mot de passe manquant"), PasswordMissing);
    QTest::newRow("empty event name and password: the password first")
        << "http://127.0.0.1:9/merlox"
        << "bridge"
        << ""
        << ""
        << "publish" << report(PasswordMissing, QStringLiteral("Mot de passe manquant"), PasswordMissing);
    QTest::newRow("empty user id on a document")
        << "http://127.0.0.1:9/merlox"
        << ""
        << "pw"
        << ""
        << "document" << report(UserMissing, QStringLiteral("Identifiant manquant"), UserMissing);
    QTest::newRow("empty event name: two-line popup")
        << "http://127.0.0.1:9/merlox"
        << "bridge"
        << "pw"
        << ""
        << "publish"
        << report(QStringLiteral("Nom de l'évènement non renseigné"), QStringLiteral("Nom de l'évènement manquant"),
                  QStringLiteral("Vous devez d'abord donner un nom à votre évènement.\n"
                                 "Par exemple: \"Plus grand tournoi de tous les temps\""));
}

void TestEventAccount::checksBeforeSending()
{
    QFETCH(QString, url);
    QFETCH(QString, userId);
    QFETCH(QString, password);
    QFETCH(QString, eventName);
    QFETCH(QString, action);
    QFETCH(QStringList, events);

    EventAccount cloud;
    cloud.setUrl(url);
    cloud.setUserId(userId);
    cloud.setPassword(password);
    cloud.setEventName(eventName);
    // The store's answer to the password tells nothing of the checks.
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    AccountRecorder recorder(&cloud);

    if (action == QLatin1String("publish"))
        cloud.publish();
    else if (action == QLatin1String("hide"))
        cloud.hide();
    else
        cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(R"({"dataType":"ranking"})"));

    QCOMPARE(recorder.events, events);
    QCOMPARE(cloud.linkStatus(), -1);
}

void TestEventAccount::documentsWaitForThePasswordToldOnce()
{
    EventAccount cloud;
    cloud.setUrl(QStringLiteral("http://127.0.0.1:9/merlox"));
    cloud.setUserId(QStringLiteral("bridge"));
    // The store has told that it keeps no password.
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    AccountRecorder recorder(&cloud);

    for (int i = 0; i < 5; ++i)
        cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(R"({"dataType":"matches"})"));

    // A stream of documents gives one report, not one per document, and the
    // documents wait for the account.
    QCOMPARE(recorder.events, report(PasswordMissing, QStringLiteral("Mot de passe manquant"), PasswordMissing));
    QCOMPARE(cloud.waitingCount(), 5);
}

void TestEventAccount::withoutStorePasswordLastsForTheRunOnly()
{
#ifdef Q_OS_WIN
    QSKIP("the Credential Manager cannot be taken away from a test");
#endif
    // The sandbox gives this test no session bus: the store cannot be reached.
    const QString secret = QStringLiteral("nostore-Secret-7f3a");
    ConsoleCapture console;
    {
        EventAccount cloud;
        AccountRecorder recorder(&cloud);
        QSignalSpy changed(&cloud, &EventAccount::passwordChanged);

        cloud.setPassword(secret);

        // The interface has the password at once, before the store answers.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), secret);
        QCOMPARE(cloud.password(), secret);
        QTRY_COMPARE(recorder.events, QStringList({NoStoreLine}));
        QCOMPARE(cloud.password(), secret);
    }
    QCOMPARE(filesHolding(secret.toUtf8()), QStringList());
    EventAccount next;
    QTRY_VERIFY(!next.credentialStoreBusy());
    QCOMPARE(next.password(), QString());

    const QStringList lines = console.lines();
    QVERIFY(!lines.filter(QStringLiteral("Credential store unavailable")).isEmpty());
    QCOMPARE(lines.filter(secret), QStringList());
}

void TestEventAccount::legacyPasswordWithoutStore_data()
{
    QTest::addColumn<QString>("legacy");
    QTest::addColumn<bool>("keyKept");

    QTest::newRow("kept until the store can take it") << "legacy-Secret-1" << true;
    QTest::newRow("empty value removed") << "" << false;
}

void TestEventAccount::legacyPasswordWithoutStore()
{
    QFETCH(QString, legacy);
    QFETCH(bool, keyKept);
#ifdef Q_OS_WIN
    if (keyKept)
        QSKIP("the Credential Manager cannot be taken away from a test: it takes the clear copy at once");
#endif

    QSettings().setValue(QStringLiteral("password"), legacy);
    EventAccount cloud;
    QCOMPARE(cloud.password(), legacy);
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    QCOMPARE(cloud.password(), legacy);
    QSettings settings;
    QCOMPARE(settings.contains(QStringLiteral("password")), keyKept);
    if (keyKept)
        QCOMPARE(settings.value(QStringLiteral("password")).toString(), legacy);
}

void TestEventAccount::typedPasswordReplacesTheClearCopy()
{
    // An earlier run's clear copy must not come back at the next start in
    // place of what the operator typed, whether a store keeps it or not.
    QSettings().setValue(QStringLiteral("password"), QStringLiteral("old-Secret-1"));
    {
        EventAccount cloud;
        QCOMPARE(cloud.password(), QStringLiteral("old-Secret-1"));
        cloud.setPassword(QStringLiteral("new-Secret-2"));
        QCOMPARE(cloud.password(), QStringLiteral("new-Secret-2"));
        QTRY_VERIFY(!cloud.credentialStoreBusy());
        QCOMPARE(cloud.password(), QStringLiteral("new-Secret-2"));
    }
    QVERIFY(!QSettings().contains(QStringLiteral("password")));
    EventAccount next;
    QTRY_VERIFY(!next.credentialStoreBusy());
#ifdef Q_OS_WIN
    // The Credential Manager kept what was typed.
    QCOMPARE(next.password(), QStringLiteral("new-Secret-2"));
#else
    // No credential store in this sandbox: nothing is kept.
    QCOMPARE(next.password(), QString());
#endif
}

void TestEventAccount::clearTextAddressIsPointedOut_data()
{
    QTest::addColumn<QStringList>("urls");
    QTest::addColumn<int>("warnings");
    QTest::newRow("https says nothing") << QStringList {"https://site/merlox"} << 0;
    QTest::newRow("http once per change")
        << QStringList {"http://site/merlox", "http://site/merlox", "http://other/merlox"} << 2;
    QTest::newRow("any case, blanks around") << QStringList {" HTTP://site/merlox"} << 1;
    QTest::newRow("back to https, then http again")
        << QStringList {"http://site/merlox", "https://site/merlox", "http://site/merlox"} << 2;
}

void TestEventAccount::clearTextAddressIsPointedOut()
{
    QFETCH(QStringList, urls);
    QFETCH(int, warnings);
    EventAccount cloud;
    AccountRecorder recorder(&cloud);
    for (const QString &url : urls)
        cloud.setUrl(url);
    QCOMPARE(recorder.events.filter(QStringLiteral("le mot de passe circule en clair")).size(), warnings);
}

void TestEventAccount::interfaceSeesThePublishersIndicatorAndQueue()
{
    // The window reads the indicator and the waiting count through the
    // account, which has them from its publisher.
    EventAccount cloud;
    cloud.setUrl(QStringLiteral("http://127.0.0.1:9/merlox"));
    cloud.setUserId(QStringLiteral("bridge"));
    QTRY_VERIFY(!cloud.credentialStoreBusy());
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("cloud"), &cloud);
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQml 2.15

QtObject {
    property int status: cloud.linkStatus
    property int waiting: cloud.waitingCount
    property int statusChanges: 0
    property Connections handlers: Connections {
        target: cloud
        function onLinkStatusChanged() { statusChanges++ }
    }
}
)",
                      QUrl());
    QScopedPointer<QObject> view(component.create());
    QVERIFY2(view, qPrintable(component.errorString()));
    QCOMPARE(view->property("status").toInt(), int(StatusCodes::LinkStatus::Failed));
    QCOMPARE(view->property("waiting").toInt(), 0);

    for (int i = 0; i < 3; ++i)
        cloud.publisher()->postJsonDoc(QJsonDocument::fromJson(R"({"dataType":"ranking"})"));

    // The documents wait for the password; the refusal is told once.
    QTRY_COMPARE(view->property("waiting").toInt(), 3);
    QCOMPARE(view->property("statusChanges").toInt(), 1);
    QCOMPARE(view->property("status").toInt(), int(StatusCodes::LinkStatus::Failed));
}

QTEST_GUILESS_MAIN(TestEventAccount)
#include "tst_eventaccount.moc"
