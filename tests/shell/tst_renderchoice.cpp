/*
 * Checks which scene graph backend is chosen for an OpenGL renderer name, and that a child process
 * can find that name without the driver being loaded here. The choice is tested from a table of
 * names and requests alone. For the child, main() starts the probe before the application object
 * exists and passes it to the test, which compares its answer with one obtained in this process.
 * That second answer has to come last, as asking for it brings the driver in.
 */
#include "shell/renderchoice.h"

#include <QFile>
#include <QGuiApplication>
#include <QtTest>

namespace {

// The shared objects of graphics drivers mapped into this process.
QStringList driversMappedHere()
{
    // This file exists on Linux only; elsewhere it cannot be opened and the list stays empty,
    // which is why the check that expects a driver is compiled for Linux alone.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList found;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        // The path is the last column of a mapping, so the file name follows the last slash;
        // anonymous memory has no slash and is passed over.
        const int slash = line.lastIndexOf('/');
        const QByteArray file = slash < 0 ? QByteArray() : line.mid(slash + 1);
        // A library is mapped in several pieces, one line for each, so its name is added only the
        // first time.
        if ((file.contains("_dri.so") || file.startsWith("libgallium") || file.startsWith("libLLVM"))
            && !found.contains(QString::fromUtf8(file)))
            found.append(QString::fromUtf8(file));
    }
    return found;
}

} // namespace

class TestRenderChoice : public QObject
{
    Q_OBJECT

public:
    explicit TestRenderChoice(OpenGLRendererProbe *probe)
        : m_probe(probe)
    {
    }

private slots:
    void backendForTheDriver_data();
    void backendForTheDriver();
    void driverAskedInAChild();

private:
    // Not owned: the probe lives in main() and must outlast this object.
    OpenGLRendererProbe *m_probe;
};

void TestRenderChoice::backendForTheDriver_data()
{
    QTest::addColumn<QByteArray>("glRenderer");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("backend");

    const QString software = QStringLiteral("software");
    const QString openGL;
    // Drivers that rasterize on the CPU.
    QTest::newRow("Mesa llvmpipe") << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << QString() << software;
    QTest::newRow("Mesa softpipe") << QByteArray("softpipe") << QString() << software;
    QTest::newRow("Mesa swrast") << QByteArray("Software Rasterizer") << QString() << software;
    QTest::newRow("OpenSWR") << QByteArray("SWR (LLVM 6.0.0, 256 bits)") << QString() << software;
    QTest::newRow("SwiftShader") << QByteArray("Google SwiftShader") << QString() << software;
    QTest::newRow("Windows without a driver") << QByteArray("GDI Generic") << QString() << software;
    QTest::newRow("Windows basic display")
        << QByteArray("ANGLE (Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0)") << QString() << software;
    QTest::newRow("macOS fallback") << QByteArray("Apple Software Renderer") << QString() << software;
    // An empty name, as when no context could be made, has to lead to software as well.
    QTest::newRow("no OpenGL at all") << QByteArray() << QString() << software;
    // Graphics processors, some of whose names carry the compiler Mesa uses.
    QTest::newRow("Intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << QString() << openGL;
    // This name contains "LLVM 15.0.6" just as the llvmpipe one does, so LLVM in a name must not
    // decide for software.
    QTest::newRow("AMD through LLVM") << QByteArray(
        "AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)")
                                      << QString() << openGL;
    QTest::newRow("NVIDIA") << QByteArray("NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2") << QString() << openGL;
    QTest::newRow("Apple") << QByteArray("Apple M1") << QString() << openGL;
    QTest::newRow("virtual machine's GPU") << QByteArray("virgl (AMD Radeon RX 580)") << QString() << openGL;
    // What the environment asks for wins either way.
    QTest::newRow("asked for OpenGL on llvmpipe")
        << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << QStringLiteral("opengl") << QStringLiteral("opengl");
    QTest::newRow("asked for software on a GPU")
        << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << software << software;
}

void TestRenderChoice::backendForTheDriver()
{
    QFETCH(QByteArray, glRenderer);
    QFETCH(QString, asked);
    QFETCH(QString, backend);

    // Name and request both come in as arguments, so the table needs neither a driver nor a
    // changed environment.
    QCOMPARE(sceneGraphBackendFor(glRenderer, asked), backend);
}

void TestRenderChoice::driverAskedInAChild()
{
    // The child's answer is the driver's, and the driver stays out of this
    // process until it is asked here too.
    const QByteArray inChild = m_probe->renderer(60000);
    // Asking again must give the same answer.
    QCOMPARE(m_probe->renderer(), inChild);
    // Has to stay ahead of probeOpenGLRenderer(), which loads the driver into this process and
    // would fill the list.
    QCOMPARE(driversMappedHere(), QStringList());
    const QByteArray here = probeOpenGLRenderer();
    QCOMPARE(inChild, here);
    // Two empty names compare equal, which proves nothing about a driver, so the test is reported
    // as skipped and not as passed.
    if (here.isEmpty())
        QSKIP("No OpenGL driver on this display: the child's answer was only compared with nothing");
#ifdef Q_OS_LINUX
    // The counterpart of the empty list above: unless the driver is recognized once it is loaded,
    // that earlier check would pass whatever happened.
    QVERIFY2(!driversMappedHere().isEmpty(), "the check of the maps would not see the driver");
#endif
}

int main(int argc, char *argv[])
{
    // As start-up does: the child is forked before the application object,
    // with the renderer left to the program.
    qunsetenv("QT_QUICK_BACKEND");
    // Declared before the application and the test, so it is destroyed after both and the test's
    // pointer stays valid.
    OpenGLRendererProbe probe;
    // Forked this early, the child inherits no display connection and no threads' locks from a
    // running application.
    probe.start(argc, argv);
    QGuiApplication app(argc, argv);
    TestRenderChoice test(&probe);
    // QTEST_MAIN would do this itself; a main() written by hand needs it so that Qt Test knows the
    // source folder when it looks for test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_renderchoice.moc"
