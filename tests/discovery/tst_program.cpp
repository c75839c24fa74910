#include <QProcess>
#include <QUdpSocket>
#include <QtTest>

// The built program, started headless, learns of a scoring server from an
// announcement on the product's port. Runs in a private network namespace.
class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void hearsAnnouncement();
};

void TestProgram::hearsAnnouncement()
{
    if (qEnvironmentVariableIsEmpty("MERLOX_IN_NETNS"))
        QSKIP("needs a private network namespace");
    QProcess program;
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QStringLiteral(PROGRAM_PATH), QStringList());
    QVERIFY(program.waitForStarted());
    QByteArray out;
    const auto heard = [&] {
        out += program.readAllStandardOutput();
        return out.contains("UDP listener started");
    };
    QTRY_VERIFY_WITH_TIMEOUT(heard(), 20000);

    QUdpSocket sender;
    sender.writeDatagram("x,y,z,127.0.0.1,w,5000", QHostAddress::LocalHost, 5433);
    QTRY_VERIFY_WITH_TIMEOUT((out += program.readAllStandardOutput()).contains("processServerAddressChanged"), 10000);
    QVERIFY(out.contains("DEBUG|"));

    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished();
    }
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
