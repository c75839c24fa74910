#pragma once

#include "processtuning.h"

#include <QUrl>

#include <functional>

class DocumentEncoder;
class EventAccount;
class LogModel;
class Publisher;
class ScoringServerLink;
class QQmlApplicationEngine;
class QThread;
class RunLogFile;
class ServerDiscovery;
class ViewController;

// The object graph that start-up builds, as seen by an observer.
struct ApplicationObjects
{
    ViewController *viewController;
    EventAccount *account;
    QThread *linkThread;
    ScoringServerLink *link;
    QThread *discoveryThread;
    ServerDiscovery *discovery;
    // Runs the account's publisher, which it destroys as it finishes.
    QThread *publisherThread;
    QQmlApplicationEngine *engine;
    LogModel *logModel;
    RunLogFile *runLog;
};

// Called once the graph is built and wired, just before the main document
// loads; lets a test watch the threads and objects until they go.
using ApplicationObserver = std::function<void(const ApplicationObjects &)>;

// The application's whole run: start-up, the event loop, shutdown. Returns
// the process exit status: 0 after a run, -1 when the main document gave no
// root object.
int runApplication(int &argc, char **argv, const QUrl &mainDocument, const ApplicationObserver &observer = {});

// The wiring of the object graph, in two steps because start-up starts the
// discovery thread between them: the discovery's announcements to the view
// controller and the link, then everything else. Every connection is of the
// automatic type, so calls across threads are queued.
void connectDiscovery(ServerDiscovery *discovery, ViewController *viewController, ScoringServerLink *link);
// The encoder lives in the link's thread: the link's documents are encoded
// there and only stored and posted in the publisher's.
void connectWorkers(ScoringServerLink *link, DocumentEncoder *encoder, EventAccount *account,
                    ViewController *viewController);

// The status lines that the view controller relays go, stamped, to the log
// area's model and from there to the file of the run (which may be null).
void connectLog(ViewController *viewController, LogModel *logModel, RunLogFile *runLog);

// Shutdown: stops the link's and the discovery's threads, lets the publisher
// store every document the link handed over before, then stops the
// publisher's thread (which may be null when the publisher runs in the
// calling thread).
void stopWorkers(QThread *linkThread, QThread *discoveryThread, QThread *publisherThread, Publisher *publisher);

// The main document of the resource bundle.
QUrl defaultMainDocument();
