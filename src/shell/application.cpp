#include "application.h"

#include "consolelog.h"
#include "common/documentbacklog.h"
#include "publish/documentencoder.h"
#include "publish/eventaccount.h"
#include "common/identity.h"
#include "logmodel.h"
#include "publish/publisher.h"
#include "renderchoice.h"
#include "runlogfile.h"
#include "link/scoringserverlink.h"
#include "discovery/serverdiscovery.h"
#include "viewcontroller.h"
#include "windowfont.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QThread>

void connectDiscovery(ServerDiscovery *discovery, ViewController *viewController, ScoringServerLink *link)
{
    QObject::connect(discovery, &ServerDiscovery::serverAddressChanged, viewController,
                     &ViewController::onServerAddressChanged);
    QObject::connect(discovery, &ServerDiscovery::serverAddressChanged, link,
                     &ScoringServerLink::onServerAddressChanged);
    QObject::connect(discovery, &ServerDiscovery::serverAnnouncedAgain, link,
                     &ScoringServerLink::onServerAnnouncedAgain);
    QObject::connect(discovery, &ServerDiscovery::log, viewController, &ViewController::log);
}

void connectWorkers(ScoringServerLink *link, DocumentEncoder *encoder, EventAccount *account,
                    ViewController *viewController)
{
    Publisher *publisher = account->publisher();
    QObject::connect(link, &ScoringServerLink::documentReceived, encoder, &DocumentEncoder::encodeText);
    // Direct: handed over from the link's thread, stored in the publisher's.
    QObject::connect(encoder, &DocumentEncoder::encoded, publisher, &Publisher::handOver, Qt::DirectConnection);
    // The link waits for the publisher when the publisher falls behind.
    const auto backlog = std::make_shared<DocumentBacklog>();
    link->setBacklog(backlog);
    publisher->setBacklog(backlog);
    QObject::connect(link, &ScoringServerLink::log, viewController, &ViewController::log);
    QObject::connect(link, &ScoringServerLink::logError, viewController, &ViewController::logError);
    QObject::connect(link, &ScoringServerLink::disconnected, viewController, &ViewController::disconnected);
    QObject::connect(link, &ScoringServerLink::connected, viewController, &ViewController::connected);
    QObject::connect(viewController, &ViewController::connectToServer, link, &ScoringServerLink::connectToServer);
    QObject::connect(viewController, &ViewController::disconnectFromServer, link,
                     &ScoringServerLink::disconnectFromServer);
    // The publisher's messages come through the account, with the account's
    // own; its lines with the time it told them.
    QObject::connect(account, &EventAccount::logAt, viewController, &ViewController::logAt);
    QObject::connect(account, &EventAccount::logError, viewController, &ViewController::logError);
}

void connectLog(ViewController *viewController, LogModel *logModel, RunLogFile *runLog)
{
    QObject::connect(viewController, &ViewController::log, logModel, &LogModel::append);
    QObject::connect(viewController, &ViewController::logAt, logModel, &LogModel::appendAt);
    if (runLog)
        QObject::connect(logModel, &LogModel::lineAdded, runLog, &RunLogFile::write);
}

void stopWorkers(QThread *linkThread, QThread *discoveryThread, QThread *publisherThread, Publisher *publisher)
{
    // The workers' objects may only go once their threads have stopped. A
    // connection attempt in progress does not hold the link's thread: it is
    // dropped as the thread ends.
    linkThread->quit();
    discoveryThread->quit();
    linkThread->wait();
    discoveryThread->wait();
    // Every document the link handed over waits in the publisher, in order:
    // a last call stores them all in the delivery store before it returns.
    // Nothing else may be lost as the thread quits.
    if (publisherThread && publisherThread->isRunning())
        QMetaObject::invokeMethod(publisher, &Publisher::storeHandedOver, Qt::BlockingQueuedConnection);
    else
        publisher->storeHandedOver();
    // The publisher goes with its thread, closing the delivery store there;
    // after the link, which no longer hands it documents.
    if (publisherThread) {
        publisherThread->quit();
        publisherThread->wait();
    }
}

QUrl defaultMainDocument()
{
    return QUrl(QStringLiteral("qrc:/qml/main.qml"));
}

int runApplication(int &argc, char **argv, const QUrl &mainDocument, const ApplicationObserver &observer)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 always scales by the screen's density.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
#endif
    // Which renderer the window gets is asked of the graphics driver in a
    // child process, forked while this one has no thread but the main one;
    // it answers while the workers start.
    OpenGLRendererProbe rendererProbe;
    rendererProbe.start(argc, argv);
    QGuiApplication app(argc, argv);

    // The publisher's constructor reads the kept values, so the settings
    // identity comes first.
    QCoreApplication::setOrganizationName(QString::fromLatin1(MerloxIdentity::OrganisationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(MerloxIdentity::OrganisationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(MerloxIdentity::ApplicationName));

    installConsoleLog();
    keepFreedMemoryForReuse();
    useBundledFont();

    ViewController viewController;
    // The log is wired before anything can report, so that no line is lost
    // to a window that is not there yet; the model keeps them until it is.
    LogModel logModel;
    RunLogFile runLog(RunLogFile::defaultFolder());
    connectLog(&viewController, &logModel, &runLog);

    EventAccount account;

    QThread linkThread;
    ScoringServerLink link;
    link.moveToThread(&linkThread);
    DocumentEncoder encoder;
    encoder.moveToThread(&linkThread);
    linkThread.start(QThread::InheritPriority);

    QThread discoveryThread;
    ServerDiscovery discovery;
    discovery.moveToThread(&discoveryThread);

    connectDiscovery(&discovery, &viewController, &link);

    discoveryThread.start(QThread::InheritPriority);

    connectWorkers(&link, &encoder, &account, &viewController);
    // A switch left on at the last run connects the link as soon as the
    // scoring server is announced.
    viewController.keepLinkSwitch();

    // The posts and the site's answers in a thread of their own: drawing
    // the window never delays them.
    QThread publisherThread;
    account.runPublisherIn(&publisherThread);
    publisherThread.start(QThread::InheritPriority);
    letWorkersGoFirst();

    // Queued: the socket must be created in the discovery thread.
    QMetaObject::invokeMethod(&discovery, &ServerDiscovery::initSocket);

    // Before the window; after the workers are under way, so that waiting for
    // the graphics driver's answer does not hold back hearing the scoring
    // server.
    chooseSceneGraphBackend(rendererProbe);

    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("viewcontroller"), &viewController);
    engine.rootContext()->setContextProperty(QStringLiteral("cloud"), &account);
    engine.rootContext()->setContextProperty(QStringLiteral("logModel"), &logModel);

    if (observer)
        observer({&viewController, &account, &linkThread, &link, &discoveryThread, &discovery, &publisherThread,
                  &engine, &logModel, &runLog});

    engine.load(mainDocument);

    int result;
    if (engine.rootObjects().isEmpty()) {
        result = -1;
    } else {
        QGuiApplication::exec();
        result = 0;
    }

    stopWorkers(&linkThread, &discoveryThread, &publisherThread, account.publisher());

    // The objects go in reverse order of creation as this scope ends.
    return result;
}
