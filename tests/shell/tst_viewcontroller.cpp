#include "common/statuscodes.h"
#include "shell/viewcontroller.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

class TestViewController : public QObject
{
    Q_OBJECT

private slots:
    void startsWithoutServer();
    void storesAndNotifiesEveryCall_data();
    void storesAndNotifiesEveryCall();
    void reachesTheInterfaceDocuments();
    void linkSwitchIsKeptBetweenRuns();
};

void TestViewController::startsWithoutServer()
{
    ViewController vc;
    QCOMPARE(vc.property("merloxHost").toString(), QString());
    QCOMPARE(vc.property("merloxPort").toInt(), 0);
}

void TestViewController::storesAndNotifiesEveryCall_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("address") << "10.0.0.5" << 5000;
    QTest::newRow("empty host and port 0 are stored too") << "" << 0;
    QTest::newRow("host kept as sent") << " Host.local " << -1;
}

void TestViewController::storesAndNotifiesEveryCall()
{
    QFETCH(QString, host);
    QFETCH(int, port);

    ViewController vc;
    QStringList order;
    connect(&vc, &ViewController::merloxHostChanged, this, [&](const QString &h) { order << "host:" + h; });
    connect(&vc, &ViewController::merloxPortChanged, this, [&](int p) { order << "port:" + QString::number(p); });

    QTest::ignoreMessage(QtDebugMsg, "processServerAddressChanged");
    QTest::ignoreMessage(QtDebugMsg, "processServerAddressChanged");
    vc.onServerAddressChanged(host, port);
    vc.onServerAddressChanged(host, port); // the same pair again still notifies

    const QStringList once = {"host:" + host, "port:" + QString::number(port)};
    QCOMPARE(order, once + once);
    QCOMPARE(vc.merloxHost(), host);
    QCOMPARE(vc.merloxPort(), port);
}

void TestViewController::reachesTheInterfaceDocuments()
{
    // What the window's documents do with the controller, in a document of
    // the same kind: bindings on the address, handlers of its signals, and
    // the connection switch's calls.
    ViewController vc;
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("viewcontroller"), &vc);
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQml 2.15

QtObject {
    property string address: viewcontroller.merloxHost + ":" + viewcontroller.merloxPort
    property bool portIsANumber: typeof viewcontroller.merloxPort === "number"
    property var events: []
    property Connections handlers: Connections {
        target: viewcontroller
        function onLogError(icon, title, content) {
            events.push("popup:" + typeof icon + ":" + icon + "|" + title + "|" + content)
        }
        function onConnected() { events.push("connected") }
        function onDisconnected() { events.push("disconnected") }
    }
    function toggle(on) {
        if (on)
            viewcontroller.connectToServer()
        else
            viewcontroller.disconnectFromServer()
    }
}
)",
                      QUrl());
    QScopedPointer<QObject> document(component.create());
    QVERIFY2(document, qPrintable(component.errorString()));

    QCOMPARE(document->property("address").toString(), QStringLiteral(":0"));
    QTest::ignoreMessage(QtDebugMsg, "processServerAddressChanged");
    vc.onServerAddressChanged(QStringLiteral("10.0.0.5"), 5000);
    QCOMPARE(document->property("address").toString(), QStringLiteral("10.0.0.5:5000"));
    QVERIFY(document->property("portIsANumber").toBool());

    emit vc.connected();
    emit vc.logError(int(StatusCodes::PopupIcon::Error), QStringLiteral("Titre"), QStringLiteral("Contenu"));
    emit vc.logError(int(StatusCodes::PopupIcon::Warning), QStringLiteral("Attention"), QString());
    emit vc.disconnected();
    QCOMPARE(document->property("events").toStringList(),
             QStringList({"connected", "popup:number:-1|Titre|Contenu", "popup:number:0|Attention|", "disconnected"}));

    QSignalSpy connecting(&vc, &ViewController::connectToServer);
    QSignalSpy disconnecting(&vc, &ViewController::disconnectFromServer);
    QMetaObject::invokeMethod(document.data(), "toggle", Q_ARG(QVariant, true));
    QMetaObject::invokeMethod(document.data(), "toggle", Q_ARG(QVariant, false));
    QCOMPARE(connecting.count(), 1);
    QCOMPARE(disconnecting.count(), 1);
}

void TestViewController::linkSwitchIsKeptBetweenRuns()
{
    QCoreApplication::setOrganizationName(QStringLiteral("MERLOX"));
    QCoreApplication::setApplicationName(QStringLiteral("MERLOXCloud_qe"));
    QSettings().remove(QLatin1String(ViewController::LinkSwitchKey));
    {
        // A new profile: off, and nothing asked of the link.
        ViewController vc;
        QSignalSpy connecting(&vc, &ViewController::connectToServer);
        QSignalSpy disconnecting(&vc, &ViewController::disconnectFromServer);
        vc.keepLinkSwitch();
        QVERIFY(!vc.linkWanted());
        QCOMPARE(connecting.count() + disconnecting.count(), 0);

        // One request per change of the switch, none for the same position.
        vc.setLinkWanted(true);
        vc.setLinkWanted(true);
        QCOMPARE(connecting.count(), 1);
        QVERIFY(vc.linkWanted());
    }
    {
        // The next run starts with the switch on and asks the link to connect.
        ViewController vc;
        QSignalSpy connecting(&vc, &ViewController::connectToServer);
        QSignalSpy changed(&vc, &ViewController::linkWantedChanged);
        vc.keepLinkSwitch();
        QVERIFY(vc.linkWanted());
        QCOMPARE(connecting.count(), 1);
        QCOMPARE(changed.count(), 1);
        vc.setLinkWanted(false);
    }
    {
        ViewController vc;
        vc.keepLinkSwitch();
        QVERIFY(!vc.linkWanted());
    }
    // A controller that does not keep the switch leaves the store alone.
    ViewController passing;
    passing.setLinkWanted(true);
    QCOMPARE(QSettings().value(QLatin1String(ViewController::LinkSwitchKey)).toBool(), false);
}

QTEST_GUILESS_MAIN(TestViewController)
#include "tst_viewcontroller.moc"
