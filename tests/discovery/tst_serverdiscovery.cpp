/*
 * Drives ServerDiscovery over real UDP sockets on the loopback interface and watches its signals.
 * A test calls initSocket to bind port 5433, or 5434 when that is taken, then sends datagrams and
 * compares the reported addresses, written as "host|port", with an expected list. Where a test
 * must show that nothing more was reported, it ends with a sentinel announcement and waits for
 * that. The listener's debug lines are part of what is checked.
 */
#include "discovery/serverdiscovery.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

// Runs only in a private network namespace: the listener binds the product's
// fixed ports, which something else on the machine may be using.
class TestServerDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reportsFromItsOwnThread();
    void binds5433_data();
    void binds5433();
    void fallsBackTo5434();
    void bothPortsTaken();
    void reportsOnlyChanges_data();
    void reportsOnlyChanges();
    void announcedAgainAfterASilence_data();
    void announcedAgainAfterASilence();
    void malformedDatagramEndsThePass();
    void hostFromTheTextNotTheSender();

private:
    static void send(const QByteArray &datagram, quint16 port = 5433);
};

using Datagrams = QList<QByteArray>;
using Reports = QStringList;

// Joins the two signal arguments as "host|port", so h and 5000 give "h|5000".
static QString report(const QList<QVariant> &args)
{
    return args.at(0).toString() + '|' + QString::number(args.at(1).toInt());
}

// Keeps the order of emission, so a comparison catches missing, extra and swapped reports alike.
static QStringList reports(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << report(args);
    return out;
}

// Uses a fresh socket for each datagram and checks that the whole of it was handed over. A failed
// QCOMPARE here marks the test as failed but returns only from this helper, not from its caller.
void TestServerDiscovery::send(const QByteArray &datagram, quint16 port)
{
    QUdpSocket sender;
    QCOMPARE(sender.writeDatagram(datagram, QHostAddress::LocalHost, port), qint64(datagram.size()));
}

// A skip in initTestCase makes Qt Test skip every test of the class, so none of them touches the
// ports outside the namespace.
void TestServerDiscovery::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");
}

void TestServerDiscovery::reportsFromItsOwnThread()
{
    // As start-up runs it: the socket made in the discovery's thread by a
    // queued call, the address queued back to the main thread.
    QThread thread;
    ServerDiscovery discovery;
    discovery.moveToThread(&thread);
    QObject receiver;
    QStringList heard;
    // The receiver object as context makes the connection queued across threads, so the lambda
    // runs in the main thread and can fill the list without a lock.
    connect(&discovery, &ServerDiscovery::serverAddressChanged, &receiver, [&](const QString &host, int port) {
        QCOMPARE(QThread::currentThread(), receiver.thread());
        heard << host + '|' + QString::number(port);
    });
    thread.start();
    // Declared last, so it runs first on leaving, even after a failed check: the thread has
    // stopped before the discovery is destroyed, and a QThread must not be destroyed while
    // running.
    const auto stop = qScopeGuard([&] {
        thread.quit();
        thread.wait();
    });
    QVERIFY(QMetaObject::invokeMethod(&discovery, &ServerDiscovery::initSocket));
    // Sent until the socket is bound: the queued call may not have run yet.
    QTRY_VERIFY_WITH_TIMEOUT((send("a,b,c,10.0.0.7,e,5001"), !heard.isEmpty()), 5000);
    // Several copies may have been sent while waiting, yet one entry is expected, since an
    // unchanged address is not reported again.
    QCOMPARE(heard, QStringList {"10.0.0.7|5001"});
}

void TestServerDiscovery::binds5433_data()
{
    QTest::addColumn<bool>("broadcast");
    QTest::newRow("to loopback") << false;
    QTest::newRow("broadcast") << true;
}

void TestServerDiscovery::binds5433()
{
    QFETCH(bool, broadcast);
    ServerDiscovery listener;
    // ignoreMessage also fails the test if the line never comes, so this checks that the bind
    // succeeded.
    QTest::ignoreMessage(QtDebugMsg, "UDP listener started");
    // Listener and caller share a thread, so this is a direct call and the socket is bound before
    // anything is sent.
    QVERIFY(QMetaObject::invokeMethod(&listener, &ServerDiscovery::initSocket));
    QSignalSpy spy(&listener, &ServerDiscovery::serverAddressChanged);
    // Sent first, so a listener on both ports would put "other|1" into the list compared at the
    // end.
    send("a,b,c,other,e,1", 5434); // not heard
    if (broadcast) {
        QUdpSocket sender;
        QVERIFY(sender.writeDatagram("a,b,c,10.0.0.5,e,5000", QHostAddress::Broadcast, 5433) > 0);
    } else {
        send("a,b,c,10.0.0.5,e,5000");
    }
    QVERIFY(spy.wait());
    send("s,s,s,sentinel,s,1"); // the last report tells that all came through
    QTRY_VERIFY(report(spy.last()) == "sentinel|1");
    QCOMPARE(reports(spy), (QStringList {"10.0.0.5|5000", "sentinel|1"}));
}

void TestServerDiscovery::fallsBackTo5434()
{
    // Holds 5433 until the test returns, so the listener's first bind fails and it has to try the
    // next port.
    QUdpSocket holder;
    QVERIFY(holder.bind(5433, QAbstractSocket::DefaultForPlatform));
    ServerDiscovery listener;
    QTest::ignoreMessage(QtDebugMsg, "Cannot init udp socket on port 5433");
    QTest::ignoreMessage(QtDebugMsg, "UDP listener started");
    listener.initSocket();
    QSignalSpy spy(&listener, &ServerDiscovery::serverAddressChanged);
    send("a,b,c,10.0.0.5,e,5000", 5434);
    QVERIFY(spy.wait());
    QCOMPARE(reports(spy), QStringList {"10.0.0.5|5000"});
}

void TestServerDiscovery::bothPortsTaken()
{
    QUdpSocket holder1, holder2;
    QVERIFY(holder1.bind(5433, QAbstractSocket::DefaultForPlatform));
    QVERIFY(holder2.bind(5434, QAbstractSocket::DefaultForPlatform));
    ServerDiscovery listener;
    QSignalSpy lines(&listener, &ServerDiscovery::log);
    // Static because a message handler is a plain function pointer: the lambda can capture
    // nothing, but it can reach a static local.
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) { messages << text; });
    listener.initSocket();
    // Put back before the first comparison, so that Qt Test's own handler is in place again if a
    // check fails.
    qInstallMessageHandler(previous);
    QCOMPARE(messages, (QStringList {"Cannot init udp socket on port 5433", "Cannot init udp socket on port 5434"}));
    // The operator learns it too, with both ports named.
    QCOMPARE(lines.size(), 1);
    const QString line = lines.at(0).at(0).toString();
    QVERIFY2(line.contains("5433") && line.contains("5434"), qPrintable(line));
}

void TestServerDiscovery::reportsOnlyChanges_data()
{
    QTest::addColumn<Datagrams>("datagrams");
    QTest::addColumn<Reports>("expected");

    // The third datagram differs only in fields that are not used and in having a seventh, so it
    // still counts as the same address.
    QTest::newRow("repeated announcement reported once")
        << Datagrams {"a,b,c,10.0.0.5,e,5000", "a,b,c,10.0.0.5,e,5000", "x,y,z,10.0.0.5,w,5000,more"}
        << Reports {"10.0.0.5|5000"};
    QTest::newRow("port then host change")
        << Datagrams {"a,b,c,10.0.0.5,e,5000", "a,b,c,10.0.0.5,e,5001", "a,b,c,10.0.0.6,e,5001"}
        << Reports {"10.0.0.5|5000", "10.0.0.5|5001", "10.0.0.6|5001"};
    QTest::newRow("host compared case-sensitively")
        << Datagrams {"a,b,c,merlox,e,5000", "a,b,c,MERLOX,e,5000"} << Reports {"merlox|5000", "MERLOX|5000"};
    // Before any report the listener holds an empty host and port 0.
    QTest::newRow("empty host and port 0 first is no news") << Datagrams {",,,,,0", ",,,,,5000"} << Reports {"|5000"};
    QTest::newRow("empty host after a real one is reported")
        << Datagrams {"a,b,c,h,e,5000", "a,b,c,,e,5000"} << Reports {"h|5000", "|5000"};
}

// The spy is attached after the bind but before any datagram is sent, so it sees the first report
// too.
void TestServerDiscovery::reportsOnlyChanges()
{
    QFETCH(Datagrams, datagrams);
    QFETCH(Reports, expected);

    ServerDiscovery listener;
    QTest::ignoreMessage(QtDebugMsg, "UDP listener started");
    listener.initSocket();
    QSignalSpy spy(&listener, &ServerDiscovery::serverAddressChanged);
    for (const QByteArray &d : datagrams)
        send(d);
    send("s,s,s,sentinel,s,1"); // the last report tells that all came through
    // The emptiness test comes first because the condition is evaluated before any event is
    // handled, when last() would have nothing to return.
    QTRY_VERIFY(!spy.isEmpty() && report(spy.last()) == "sentinel|1");
    QCOMPARE(reports(spy), expected + Reports {"sentinel|1"});
}

void TestServerDiscovery::announcedAgainAfterASilence_data()
{
    QTest::addColumn<int>("silence");
    QTest::addColumn<Reports>("again");
    // With no silence asked for, every repeat of the address counts as a
    // return; a change of address never does, it is reported as a change.
    QTest::newRow("every repeat after no silence") << 0 << Reports {"h|5000", "h|5000"};
    // The datagrams are sent back to back, far closer together than the default silence, so none
    // counts as a return.
    QTest::newRow("repeats at the server's pace") << int(ServerDiscovery::DefaultSilenceMs) << Reports {};
}

void TestServerDiscovery::announcedAgainAfterASilence()
{
    QFETCH(int, silence);
    QFETCH(Reports, again);

    ServerDiscovery listener;
    listener.setSilence(silence);
    QTest::ignoreMessage(QtDebugMsg, "UDP listener started");
    listener.initSocket();
    QSignalSpy changes(&listener, &ServerDiscovery::serverAddressChanged);
    QSignalSpy returns(&listener, &ServerDiscovery::serverAnnouncedAgain);
    // With a silence of 0 the first is a change, the next two are returns and the fourth is a
    // change of port: two returns, and with the sentinel three changes.
    for (const QByteArray &d : {"a,b,c,h,e,5000", "a,b,c,h,e,5000", "a,b,c,h,e,5000", "a,b,c,h,e,5001"})
        send(d);
    send("s,s,s,sentinel,s,1");
    QTRY_VERIFY(!changes.isEmpty() && report(changes.last()) == "sentinel|1");
    QCOMPARE(reports(changes), (Reports {"h|5000", "h|5001", "sentinel|1"}));
    // The sentinel is already in, so the returns from the datagrams before it have been emitted
    // and an empty list means there were none.
    QCOMPARE(reports(returns), again);
}

void TestServerDiscovery::malformedDatagramEndsThePass()
{
    ServerDiscovery listener;
    QTest::ignoreMessage(QtDebugMsg, "UDP listener started");
    listener.initSocket();
    QSignalSpy spy(&listener, &ServerDiscovery::serverAddressChanged);
    // All three wait in the socket before the listener gets to read.
    send("a,b,c,first,e,1");
    send("a,b,c");
    send("a,b,c,third,e,3");
    // The short datagram gives no report and does not stop the third from coming through. The
    // retry lets the event loop run as often as the reading needs.
    QTRY_COMPARE(reports(spy), (QStringList {"first|1", "third|3"}));
}

void TestServerDiscovery::hostFromTheTextNotTheSender()
{
    ServerDiscovery listener;
    QTest::ignoreMessage(QtDebugMsg, "UDP listener started");
    listener.initSocket();
    QSignalSpy spy(&listener, &ServerDiscovery::serverAddressChanged);
    send("a,b,c,192.0.2.44,e,5000");
    QVERIFY(spy.wait());
    QCOMPARE(reports(spy), QStringList {"192.0.2.44|5000"});
}

QTEST_GUILESS_MAIN(TestServerDiscovery)
#include "tst_serverdiscovery.moc"
