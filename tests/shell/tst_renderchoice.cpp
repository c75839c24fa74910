#include "renderchoice.h"

#include <QtTest>

class TestRenderChoice : public QObject
{
    Q_OBJECT

private slots:
    void backendForTheDriver_data();
    void backendForTheDriver();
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
    QTest::newRow("no OpenGL at all") << QByteArray() << QString() << software;
    // Graphics processors, some of whose names carry the compiler Mesa uses.
    QTest::newRow("Intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << QString() << openGL;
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

    QCOMPARE(sceneGraphBackendFor(glRenderer, asked), backend);
}

QTEST_GUILESS_MAIN(TestRenderChoice)
#include "tst_renderchoice.moc"
