#include "shell/application.h"
#include "link/scoringserverlink.h"
#include "shell/viewcontroller.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

// The program's whole run, as main() starts it with the real main document,
// learns of a scoring server from an announcement on the product's port: the
// window shows the announced address and the link, asked to connect, reaches
// it. Runs in a private network namespace.
class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void learnsTheAnnouncedAddress();
};

void TestProgram::learnsTheAnnouncedAddress()
{
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");

    QString shownHost;
    int shownPort = 0;
    QStringList linkLines;
    bool reached = false;
    quint16 port = 0;

    static char name[] = "tst_program";
    static char *argv[] = {name, nullptr};
    int argc = 1;
    const int status = runApplication(argc, argv, defaultMainDocument(), [&](const ApplicationObjects &o) {
        // The scoring server's port, one that no default could name.
        auto *server = new QTcpServer(o.engine);
        if (!server->listen(QHostAddress::LocalHost, 0))
            return;
        port = server->serverPort();
        const QByteArray announcement = "MERLOX,2.2,server,127.0.0.1,tcp," + QByteArray::number(port);

        QObject::connect(
            o.engine, &QQmlApplicationEngine::objectCreated, [&, o, server, announcement](QObject *root, const QUrl &) {
                auto *window = qobject_cast<QQuickWindow *>(root);
                if (!window)
                    return;
                const auto finish = [window] { QTimer::singleShot(0, window, &QWindow::close); };
                // The server announces itself every so often, as a real one does,
                // until the window has learned of it: the discovery binds its
                // port in its own thread, at a moment of its own.
                auto *announcer = new QTimer(window);
                auto *sender = new QUdpSocket(announcer);
                QObject::connect(announcer, &QTimer::timeout, sender, [sender, announcement] {
                    sender->writeDatagram(announcement, QHostAddress::LocalHost, 5433);
                });
                announcer->start(100);
                // Learned: the operator asks for the link, which connects to the
                // announced address.
                QObject::connect(o.viewController, &ViewController::merloxPortChanged, window, [&, o, announcer] {
                    announcer->stop();
                    shownHost = o.viewController->merloxHost();
                    shownPort = o.viewController->merloxPort();
                    QMetaObject::invokeMethod(o.link, &ScoringServerLink::connectToServer);
                });
                QObject::connect(o.link, &ScoringServerLink::log, window,
                                 [&linkLines](const QString &line) { linkLines << line; });
                QObject::connect(server, &QTcpServer::newConnection, window, [&reached, finish] {
                    reached = true;
                    finish();
                });
                // A program that never learns fails the test instead of holding
                // it.
                QTimer::singleShot(20000, window, [] { QCoreApplication::exit(1); });
            });
    });
    QCOMPARE(status, 0);
    QVERIFY(port != 0);
    QCOMPARE(shownHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(shownPort, int(port));
    QVERIFY2(linkLines.contains(QStringLiteral("Connecting to 127.0.0.1:%1").arg(port)),
             qPrintable(linkLines.join('\n')));
    QVERIFY(reached);
}

int main(int argc, char *argv[])
{
    TestProgram test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_program.moc"
