#include "renderchoice.h"

#include <QDebug>
#include <QQuickWindow>

bool isSoftwareRasterizer(const QByteArray &glRenderer)
{
    const QByteArray name = glRenderer.toLower();
    // Mesa's llvmpipe, softpipe and swrast, SwiftShader, and the fallbacks of
    // the other desktop systems; OpenSWR below.
    static const char *const cpuRasterizers[]
        = {"llvmpipe",         "softpipe", "software rasterizer", "swiftshader", "gdi generic", "basic render driver",
           "software renderer"};
    for (const char *rasterizer : cpuRasterizers) {
        if (name.contains(rasterizer))
            return true;
    }
    return name == "swr" || name.startsWith("swr ") || name.startsWith("swr(");
}

QString sceneGraphBackendFor(const QByteArray &glRenderer, const QString &backendAsked)
{
    if (!backendAsked.isEmpty())
        return backendAsked;
    if (glRenderer.isEmpty() || isSoftwareRasterizer(glRenderer))
        return QStringLiteral("software");
    return QString();
}

void chooseSceneGraphBackend(OpenGLRendererProbe &probe)
{
    const QString asked = qEnvironmentVariable("QT_QUICK_BACKEND");
    if (asked.compare(QLatin1String("opengl"), Qt::CaseInsensitive) == 0) {
        // Qt's own name for its OpenGL renderer is no name at all: it would
        // warn about a missing plugin before falling back to it.
        qunsetenv("QT_QUICK_BACKEND");
        qDebug().noquote() << "Window drawn by OpenGL, as the environment asks";
        return;
    }
    // The driver is asked only when the environment leaves the choice open.
    const QByteArray glRenderer = asked.isEmpty() ? probe.renderer() : QByteArray();
    const QString backend = sceneGraphBackendFor(glRenderer, asked);
    if (!backend.isEmpty())
        QQuickWindow::setSceneGraphBackend(backend);
    if (!asked.isEmpty())
        qDebug().noquote() << "Window drawn by the renderer the environment asks for:" << asked;
    else
        qDebug().noquote() << "Window drawn by" << (backend.isEmpty() ? QStringLiteral("OpenGL") : backend)
                           << "for the OpenGL driver" << (glRenderer.isEmpty() ? QByteArray("(none)") : glRenderer);
}
