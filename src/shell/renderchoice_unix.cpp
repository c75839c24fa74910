/*
 * Gets the OpenGL driver's renderer string from a forked child over a pipe, or asks the driver in
 * this process when no child was started. start() keeps the child's pid and the pipe's read end;
 * renderer() reads until end of file, has the child reaped and keeps the answer for later calls.
 * Closing the pipe and collecting the child happen in reap(), which the destructor also calls,
 * killing a child whose answer was not fetched.
 */
#include "renderchoice.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The driver is asked in a child forked before the application object.

namespace {

bool backendAskedByEnvironment()
{
    return !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND");
}

} // namespace

QByteArray probeOpenGLRenderer()
{
    QOpenGLContext context;
    if (!context.create())
        return QByteArray();
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return QByteArray();
    const auto *renderer = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    // Copied while the context is still current, since the driver owns the string; a null pointer
    // gives an empty array.
    QByteArray name(renderer);
    context.doneCurrent();
    return name;
}

OpenGLRendererProbe::~OpenGLRendererProbe()
{
    reap(true);
}

void OpenGLRendererProbe::start(int argc, char **argv)
{
    if (m_pid > 0 || backendAskedByEnvironment())
        return;
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: its own connection to the display, one context, the
        // answer down the pipe, and out without running this process's
        // exit handlers.
        ::close(fds[0]);
        int childArgc = argc;
        QGuiApplication app(childArgc, argv);
        const QByteArray name = probeOpenGLRenderer();
        const char *data = name.constData();
        qsizetype left = name.size();
        // A pipe may take fewer bytes than offered. An empty name writes nothing, so the parent
        // sees end of file alone, which reads as no OpenGL.
        while (left > 0) {
            const ssize_t n = ::write(fds[1], data, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    m_pid = pid;
    m_fd = fds[0];
}

QByteArray OpenGLRendererProbe::renderer(int timeoutMs)
{
    if (m_answered)
        return m_renderer;
    m_answered = true;
    if (m_pid > 0) {
        QElapsedTimer clock;
        clock.start();
        bool ended = false;
        while (!ended) {
            // The time-out bounds the whole loop, not each wait: of 10000 ms with 4000 gone, the
            // next poll gets 6000.
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                break;
            pollfd p {m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char block[512];
            const ssize_t n = ::read(m_fd, block, sizeof block);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file comes with the child's exit, because start() closed this process's copy
            // of the write end.
            if (n <= 0)
                ended = true;
            else
                m_renderer.append(block, int(n));
        }
        // Part of an answer is dropped, and a child still running is killed first so that
        // waitpid() cannot block on it.
        if (!ended)
            m_renderer.clear();
        reap(!ended);
        return m_renderer;
    }
    m_renderer = probeOpenGLRenderer();
    return m_renderer;
}

void OpenGLRendererProbe::reap(bool kill)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_pid > 0) {
        if (kill)
            ::kill(pid_t(m_pid), SIGKILL);
        while (::waitpid(pid_t(m_pid), nullptr, 0) < 0 && errno == EINTR) { }
        // No longer a pid to signal: the system may give the number to another process once the
        // child is reaped.
        m_pid = 0;
    }
}
