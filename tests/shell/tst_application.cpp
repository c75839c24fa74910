#include "shell/application.h"
#include "publish/eventaccount.h"
#include "common/identity.h"
#include "shell/logmodel.h"
#include "publish/publisher.h"
#include "shell/runlogfile.h"
#include "shell/viewcontroller.h"

#include <QCoreApplication>
#include <QMutex>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "link/scoringserverlink.h"
#include "discovery/serverdiscovery.h"

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// Records, from any thread, when the worker threads finish and when the
// worker objects are destroyed.
struct Timeline
{
    QMutex mutex;
    QStringList events;
    void add(const QString &e)
    {
        QMutexLocker lock(&mutex);
        events << e;
    }
};

ApplicationObserver recordShutdown(Timeline *timeline)
{
    return [timeline](const ApplicationObjects &o) {
        QObject::connect(o.linkThread, &QThread::finished, [=] { timeline->add("link thread finished"); });
        QObject::connect(o.discoveryThread, &QThread::finished, [=] { timeline->add("discovery thread finished"); });
        QObject::connect(o.publisherThread, &QThread::finished, [=] { timeline->add("publisher thread finished"); });
        QObject::connect(o.account->publisher(), &QObject::destroyed, [=] { timeline->add("publisher destroyed"); });
        QObject::connect(o.discovery, &QObject::destroyed, [=] { timeline->add("discovery destroyed"); });
        QObject::connect(o.link, &QObject::destroyed, [=] { timeline->add("link destroyed"); });
    };
}

int run(const QUrl &document, const ApplicationObserver &observer)
{
    static char name[] = "tst_application";
    static char *argv[] = {name, nullptr};
    int argc = 1;
    return runApplication(argc, argv, document, observer);
}

void verifyThreadsStoppedBeforeObjectsWent(const QStringList &events)
{
    QCOMPARE(events.size(), 6);
    QVERIFY2(events.indexOf("link thread finished") < 2, qPrintable(events.join(", ")));
    QVERIFY2(events.indexOf("discovery thread finished") < 2, qPrintable(events.join(", ")));
    // The publisher goes in its own thread as it finishes, once the link
    // can hand it nothing more.
    QCOMPARE(events.mid(2, 2), QStringList({"publisher thread finished", "publisher destroyed"}));
    // Reverse order of creation: the discovery before the link.
    QCOMPARE(events.mid(4), QStringList({"discovery destroyed", "link destroyed"}));
}

} // namespace

class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    void documentThatFailsGivesMinusOne();
    void normalRunGivesZeroWhateverTheLoopReturned();
    void realMainDocumentShowsTheWindowAndClosingEndsTheRun();
    void statusLinesBeforeTheWindowReachTheLogAndTheRunFile();
    void closingDuringAConnectionAttempt();
    void switchLeftOnReconnectsAtTheNextStart();
    void windowThreadYieldsToTheWorkers();
};

void TestApplication::documentThatFailsGivesMinusOne()
{
    Timeline timeline;
    const int status = run(QUrl::fromLocalFile(QStringLiteral(DOCUMENTS_DIR "/broken.qml")), recordShutdown(&timeline));
    QCOMPARE(status, -1);
    verifyThreadsStoppedBeforeObjectsWent(timeline.events);
}

void TestApplication::normalRunGivesZeroWhateverTheLoopReturned()
{
    Timeline timeline;
    bool contextSeen = false;
    QString organisation;
    const ApplicationObserver record = recordShutdown(&timeline);
    const int status
        = run(QUrl::fromLocalFile(QStringLiteral(DOCUMENTS_DIR "/exits.qml")), [&](const ApplicationObjects &o) {
              record(o);
              organisation = QCoreApplication::organizationDomain();
              QObject::connect(o.engine, &QQmlApplicationEngine::objectCreated, [&](QObject *root, const QUrl &) {
                  contextSeen = root && root->property("contextSeen").toBool();
              });
          });
    QCOMPARE(status, 0);
    QVERIFY(contextSeen);
    QCOMPARE(organisation, QStringLiteral("merlox.example"));
    verifyThreadsStoppedBeforeObjectsWent(timeline.events);
}

void TestApplication::realMainDocumentShowsTheWindowAndClosingEndsTheRun()
{
    bool drawn = false;
    const int status = run(defaultMainDocument(), [&](const ApplicationObjects &o) {
        QObject::connect(o.engine, &QQmlApplicationEngine::objectCreated, [&](QObject *root, const QUrl &) {
            auto *window = qobject_cast<QQuickWindow *>(root);
            if (!window)
                return;
            // Closing the only window, once it has shown a frame, ends the
            // event loop.
            QObject::connect(window, &QQuickWindow::frameSwapped, window, [&drawn, window] {
                if (drawn)
                    return;
                drawn = true;
                QTimer::singleShot(0, window, &QWindow::close);
            });
            // A window that never draws fails the test instead of
            // holding it.
            QTimer::singleShot(20000, window, [] { QCoreApplication::exit(1); });
        });
    });
    QCOMPARE(status, 0);
    QVERIFY(drawn);
}

void TestApplication::statusLinesBeforeTheWindowReachTheLogAndTheRunFile()
{
    QString folder;
    QString fileName;
    QString shown;
    bool modelGiven = false;
    const int status = run(defaultMainDocument(), [&](const ApplicationObjects &o) {
        folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/logs");
        fileName = o.runLog->fileName();
        emit o.viewController->log(QStringLiteral("Trousseau indisponible"));
        QObject::connect(o.engine, &QQmlApplicationEngine::objectCreated, [&, o](QObject *root, const QUrl &) {
            auto *window = qobject_cast<QQuickWindow *>(root);
            if (!window)
                return;
            modelGiven
                = o.engine->rootContext()->contextProperty(QStringLiteral("logModel")).value<QObject *>() == o.logModel;
            shown = o.logModel->text(0, o.logModel->count() - 1);
            QTimer::singleShot(0, window, &QWindow::close);
        });
    });
    QCOMPARE(status, 0);
    QVERIFY(modelGiven);
    const QRegularExpression line(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d{3}: Trousseau indisponible$"));
    QVERIFY2(line.match(shown).hasMatch(), qPrintable(shown));
    // The file of the run, in the program's data folder, has the same line.
    QVERIFY2(fileName.startsWith(folder + '/'), qPrintable(fileName));
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), shown + '\n');
}

void TestApplication::closingDuringAConnectionAttempt()
{
    // Inside the test's own network namespace an address that is not local
    // never answers: the attempt would last its full eight seconds.
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");
    Timeline shutdown;
    Timeline told;
    const ApplicationObserver record = recordShutdown(&shutdown);
    const int status = run(defaultMainDocument(), [&](const ApplicationObjects &o) {
        record(o);
        // Recorded in the link's thread, so that what it tells after the
        // event loop has ended is seen too.
        QObject::connect(o.link, &ScoringServerLink::log, [&told](const QString &line) { told.add("log:" + line); });
        QObject::connect(o.link, &ScoringServerLink::logError,
                         [&told](int, const QString &title) { told.add("popup:" + title); });
        QObject::connect(o.link, &ScoringServerLink::disconnected, [&told] { told.add("disconnected()"); });
        // The operator closes the window once the attempt has begun.
        QObject::connect(o.link, &ScoringServerLink::log, o.engine, [engine = o.engine](const QString &line) {
            if (!line.startsWith(QLatin1String("Connecting to")))
                return;
            for (QObject *root : engine->rootObjects())
                if (auto *window = qobject_cast<QWindow *>(root))
                    window->close();
        });
        QMetaObject::invokeMethod(o.link, [link = o.link] {
            link->onServerAddressChanged(QStringLiteral("192.0.2.1"), 5000);
            link->connectToServer();
        });
    });
    QCOMPARE(status, 0);
    verifyThreadsStoppedBeforeObjectsWent(shutdown.events);
    // The attempt ended with the program, not by running out.
    QCOMPARE(told.events, QStringList {"log:Connecting to 192.0.2.1:5000"});
}

void TestApplication::switchLeftOnReconnectsAtTheNextStart()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 cannot start a second application in one process; the
    // end-to-end test restarts the real program with the switch left on.
    QSKIP("two runs in one process need Qt 5; e2e.program restarts the program");
#endif
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const auto closeWindow = [](QQmlApplicationEngine *engine) {
        for (QObject *root : engine->rootObjects())
            if (auto *window = qobject_cast<QWindow *>(root))
                window->close();
    };

    // A new profile starts with the switch off; the operator turns it on and
    // closes the window.
    bool offAtFirst = false;
    QCOMPARE(run(defaultMainDocument(),
                 [&](const ApplicationObjects &o) {
                     offAtFirst = !o.viewController->linkWanted();
                     o.viewController->setLinkWanted(true);
                     QObject::connect(
                         o.engine, &QQmlApplicationEngine::objectCreated, o.engine,
                         [&closeWindow, engine = o.engine] { closeWindow(engine); }, Qt::QueuedConnection);
                 }),
             0);
    QVERIFY(offAtFirst);

    // At the next start the link connects as soon as the server is
    // announced, without a click.
    bool onAtStart = false;
    bool connected = false;
    QCOMPARE(run(defaultMainDocument(),
                 [&](const ApplicationObjects &o) {
                     onAtStart = o.viewController->linkWanted();
                     QObject::connect(o.viewController, &ViewController::connected, o.engine,
                                      [&connected, &closeWindow, engine = o.engine] {
                                          connected = true;
                                          closeWindow(engine);
                                      });
                     emit o.discovery->serverAddressChanged(QStringLiteral("127.0.0.1"), server.serverPort());
                     // Bounds the run should the link never come.
                     QTimer::singleShot(20000, o.engine, [&closeWindow, engine = o.engine] { closeWindow(engine); });
                 }),
             0);
    QVERIFY(onAtStart);
    QVERIFY(connected);
    QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(5000));
}

#ifdef Q_OS_LINUX
namespace {
int niceOfThisThread()
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    return errno == 0 ? nice : -100;
}

int niceOfThreadOf(QObject *object)
{
    int nice = -100;
    QMetaObject::invokeMethod(
        object, [&] { nice = niceOfThisThread(); }, Qt::BlockingQueuedConnection);
    return nice;
}
} // namespace
#endif

void TestApplication::windowThreadYieldsToTheWorkers()
{
#ifndef Q_OS_LINUX
    QSKIP("thread weights are set on Linux only");
#else
    int window = -100;
    QMap<QString, int> workers;
    const int status
        = run(QUrl::fromLocalFile(QStringLiteral(DOCUMENTS_DIR "/exits.qml")), [&](const ApplicationObjects &o) {
              window = niceOfThisThread();
              workers["link"] = niceOfThreadOf(o.link);
              workers["discovery"] = niceOfThreadOf(o.discovery);
              workers["publisher"] = niceOfThreadOf(o.account->publisher());
          });
    QCOMPARE(status, 0);
    // Every worker keeps the value the window's thread had when it started
    // them, whatever an earlier run in this process left.
    const int started = workers.value("link");
    QVERIFY(started > -100);
    for (auto it = workers.cbegin(); it != workers.cend(); ++it)
        QVERIFY2(it.value() == started, qPrintable(it.key()));
    QCOMPARE(window, qMin(started + WindowThreadNiceStep, 19));
#endif
}

int main(int argc, char *argv[])
{
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
