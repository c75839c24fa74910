#include "viewcontroller.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <QtTest>

class TestViewController : public QObject
{
    Q_OBJECT

private slots:
    void startsWithoutServer();
    void storesAndNotifiesEveryCall_data();
    void storesAndNotifiesEveryCall();
    void signalInterface();
};

void TestViewController::startsWithoutServer()
{
    ViewController vc;
    QCOMPARE(vc.property("merloxHost").toString(), QString());
    QCOMPARE(vc.property("merloxPort").toInt(), 0);
    QVERIFY(vc.parent() == nullptr);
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

void TestViewController::signalInterface()
{
    // The interface documents address the arguments by these names.
    const QStringList expected = {
        "merloxHostChanged(QString merloxHost)",
        "merloxPortChanged(int merloxPort)",
        "disconnected()",
        "connected()",
        "log(QString logString)",
        "logError(int icon,QString title,QString content)",
        "connectToServer()",
        "disconnectFromServer()",
        "onServerAddressChanged(QString host,int port)",
    };
    const QMetaObject &mo = ViewController::staticMetaObject;
    QStringList actual;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        QStringList params;
        for (int p = 0; p < m.parameterCount(); ++p)
            params << QString::fromLatin1(m.parameterTypes().at(p) + ' ' + m.parameterNames().at(p));
        actual << QString::fromLatin1(m.name()) + '(' + params.join(',') + ')';
    }
    QCOMPARE(actual, expected);
}

QTEST_GUILESS_MAIN(TestViewController)
#include "tst_viewcontroller.moc"
