#ifndef RENDERCHOICE_H
#define RENDERCHOICE_H

#include <QByteArray>
#include <QString>

// Which scene graph renderer draws the window.
//
// On a machine without a graphics processor the OpenGL driver is a software
// rasterizer: every frame of the window is then drawn whole by the CPU, on the
// cores the posts to the site also need. Qt Quick's own software renderer
// draws only what changed, with far less work, so it is chosen there. A
// graphics processor keeps the OpenGL renderer.

// True if the OpenGL renderer string names a rasterizer that runs on the CPU.
bool isSoftwareRasterizer(const QByteArray &glRenderer);

// "software" if the window should be drawn by Qt Quick's software renderer,
// an empty string for the default one. glRenderer is empty when no OpenGL
// context could be made; backendAsked is what the environment asks for
// (QT_QUICK_BACKEND), which always wins.
QString sceneGraphBackendFor(const QByteArray &glRenderer, const QString &backendAsked);

// The renderer string of the OpenGL driver, empty if there is none (always,
// in the Windows build). Needs the application object; loads the driver into
// the calling process for good.
QByteArray probeOpenGLRenderer();

// Asks the OpenGL driver for its renderer string in a child process, so that
// the driver never enters this one: a software rasterizer alone maps tens of
// MB that would stay for the whole run although the window is then drawn
// without it. On Unix the child is forked from this process and makes its own
// application object; start() must therefore come before this process has an
// application object or a thread of its own. The Windows build has no OpenGL:
// there the answer is always empty, and the software renderer draws.
class OpenGLRendererProbe
{
public:
    OpenGLRendererProbe() = default;
    ~OpenGLRendererProbe();
    OpenGLRendererProbe(const OpenGLRendererProbe &) = delete;
    OpenGLRendererProbe &operator=(const OpenGLRendererProbe &) = delete;

    // Starts the child with the program's arguments (the platform options
    // among them); does nothing when the environment names the renderer.
    void start(int argc, char **argv);
    // The renderer string; empty if there is no OpenGL, or if the child
    // ended without an answer (a driver that crashed) or gave none within
    // timeoutMs. Waits for the child and reaps it. Needs the application
    // object where no child was started.
    QByteArray renderer(int timeoutMs = 10000);

private:
    void reap(bool kill);

    long long m_pid = -1;
    int m_fd = -1;
    bool m_answered = false;
    QByteArray m_renderer;
};

// Makes the choice for this machine, with the probe started at start-up.
// Called after the application object is made and before the first window.
// QT_QUICK_BACKEND=opengl keeps the OpenGL renderer on any driver.
void chooseSceneGraphBackend(OpenGLRendererProbe &probe);

#endif // RENDERCHOICE_H
