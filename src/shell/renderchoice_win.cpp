#include "renderchoice.h"

// The Windows build has no OpenGL at all: its window is always drawn by Qt
// Quick's software renderer, which needs no graphics driver (a venue laptop's
// may be missing, old, or a remote desktop's) and redraws only what changed.
// There is no driver to ask, so no child and no answer to wait for.

QByteArray probeOpenGLRenderer()
{
    return QByteArray();
}

OpenGLRendererProbe::~OpenGLRendererProbe() = default;

void OpenGLRendererProbe::start(int argc, char **argv)
{
    Q_UNUSED(argc)
    Q_UNUSED(argv)
}

QByteArray OpenGLRendererProbe::renderer(int timeoutMs)
{
    Q_UNUSED(timeoutMs)
    m_answered = true;
    return m_renderer;
}

void OpenGLRendererProbe::reap(bool kill)
{
    Q_UNUSED(kill)
}
