// The cost of a status line in the operator's window as the log grows: the
// real main document with the real view controller, publisher, log model and
// file of the run, offscreen, following the newest line as at a venue. Lines
// come in batches; after each batch the window renders one frame, as the
// event loop does between bursts.
//
//   bench_logarea [LINES [BATCH]]      (default: 100000 lines, batches of 1000)
//
// Prints, per 1000 lines, the main thread's CPU time for adding the lines
// (model, view bookkeeping, file) and for everything (also the view following
// the end and the frame), and the wall time, for the first and last batches,
// then "RESULT workload=logarea ...". Runs in a throw-away home, without a
// session bus; QT_QPA_PLATFORM and QT_QUICK_BACKEND default to offscreen and
// software.

#include "shell/application.h"
#include "publish/eventaccount.h"
#include "common/identity.h"
#include "shell/logmodel.h"
#include "shell/runlogfile.h"
#include "shell/viewcontroller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadCpuMs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long residentKb()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

// Lines as a venue's run brings them; one in ten is long enough to wrap.
QString statusLine(int i)
{
    switch (i % 10) {
    case 0:
        return QStringLiteral("Envoi des données sur internet...");
    case 1:
        return QStringLiteral("Réponse du site web MERLOX: OK");
    case 9:
        return QStringLiteral(
                   "Impossible de trouver l'URL https://results.example/merlox/updateranking.php : le site a "
                   "répondu par une page d'erreur pour le document %1, qui sera renvoyé au prochain envoi")
            .arg(i);
    default:
        return QStringLiteral("Document %1 reçu de MERLOX (classement, 128 archers)").arg(i);
    }
}

struct Batch
{
    int lastLine;
    double appendCpuMs;
    double cpuMs;
    double wallMs;
};

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "bench_logarea: no temporary folder\n");
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");

    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(MerloxIdentity::OrganisationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(MerloxIdentity::OrganisationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(MerloxIdentity::ApplicationName));
    const QStringList args = QCoreApplication::arguments();
    const int lines = args.size() > 1 ? args[1].toInt() : 100000;
    const int batch = args.size() > 2 ? args[2].toInt() : 1000;
    if (lines <= 0 || batch <= 0 || lines % batch != 0) {
        std::fprintf(stderr, "usage: bench_logarea [LINES [BATCH]], LINES a multiple of BATCH\n");
        return 2;
    }

    ViewController viewController;
    LogModel logModel;
    RunLogFile runLog(RunLogFile::defaultFolder());
    connectLog(&viewController, &logModel, &runLog);
    EventAccount cloud;
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("viewcontroller"), &viewController);
    engine.rootContext()->setContextProperty(QStringLiteral("cloud"), &cloud);
    engine.rootContext()->setContextProperty(QStringLiteral("logModel"), &logModel);
    engine.load(defaultMainDocument());
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects()[0]);
    if (!window) {
        std::fprintf(stderr, "bench_logarea: the main document did not load\n");
        return 1;
    }

    // One frame after the batch's lines, or the batch's end if nothing was
    // left to draw.
    QEventLoop frame;
    QObject::connect(window, &QQuickWindow::frameSwapped, &frame, &QEventLoop::quit);
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, &frame, &QEventLoop::quit);
    auto renderOneFrame = [&] {
        window->update();
        giveUp.start(2000);
        frame.exec();
        giveUp.stop();
    };
    while (!window->isExposed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    renderOneFrame();

    std::vector<Batch> batches;
    QElapsedTimer wall;
    for (int first = 0; first < lines; first += batch) {
        wall.start();
        const double cpu0 = threadCpuMs();
        for (int i = first; i < first + batch; ++i)
            emit viewController.log(statusLine(i));
        const double appended = threadCpuMs() - cpu0;
        // The model tells the view once the loop turns; the view follows.
        QCoreApplication::processEvents();
        renderOneFrame();
        batches.push_back({first + batch, appended, threadCpuMs() - cpu0, double(wall.nsecsElapsed()) / 1e6});
    }

    const double per1000 = 1000.0 / batch;
    auto average = [&](size_t from, size_t to, double Batch::*field) {
        double sum = 0;
        for (size_t i = from; i < to; ++i)
            sum += batches[i].*field;
        return sum / double(to - from) * per1000;
    };
    const size_t n = batches.size();
    const size_t edge = std::min<size_t>(5, n);
    std::printf("%-16s %14s %14s %14s\n", "lines", "adding ms CPU", "all ms CPU", "all ms wall");
    for (size_t i = 0; i < n; ++i) {
        if (i == edge && n > 2 * edge)
            std::printf("%-16s\n", "...");
        if (i >= edge && i < n - edge)
            continue;
        const QByteArray range
            = QByteArray::number(batches[i].lastLine - batch + 1) + '-' + QByteArray::number(batches[i].lastLine);
        std::printf("%-16s %14.2f %14.2f %14.2f\n", range.constData(), batches[i].appendCpuMs * per1000,
                    batches[i].cpuMs * per1000, batches[i].wallMs * per1000);
    }
    const double startCpu = average(0, edge, &Batch::cpuMs);
    const double endCpu = average(n - edge, n, &Batch::cpuMs);
    std::printf("first %zu batches: %.2f ms CPU per 1000 lines; last %zu: %.2f ms (ratio %.2f)\n", edge, startCpu, edge,
                endCpu, endCpu / startCpu);
    std::printf("model: %.1f MB for %d lines (%.0f bytes per line); process resident: %.1f MB\n",
                logModel.memoryUse() / 1e6, logModel.count(), double(logModel.memoryUse()) / logModel.count(),
                residentKb() / 1024.0);
    std::printf("RESULT workload=logarea lines=%d batch=%d start_cpu_ms_per_1000=%.2f end_cpu_ms_per_1000=%.2f "
                "start_wall_ms_per_1000=%.2f end_wall_ms_per_1000=%.2f model_bytes=%lld\n",
                lines, batch, startCpu, endCpu, average(0, edge, &Batch::wallMs), average(n - edge, n, &Batch::wallMs),
                static_cast<long long>(logModel.memoryUse()));
    return 0;
}
