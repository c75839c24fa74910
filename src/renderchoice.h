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

// The renderer string of the OpenGL driver, empty if there is none. Needs the
// application object.
QByteArray probeOpenGLRenderer();

// Makes the choice for this machine. Called after the application object is
// made and before the first window. QT_QUICK_BACKEND=opengl keeps the OpenGL
// renderer on any driver.
void chooseSceneGraphBackend();

#endif // RENDERCHOICE_H
