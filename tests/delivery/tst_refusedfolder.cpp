#include "delivery/refusedfolder.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

using Page = WaitingIndex::Page;

QDateTime refusalTime()
{
    return QDateTime(QDate(2026, 12, 14), QTime(14, 3, 12, 123));
}

const QString Name = QStringLiteral("20261214-140312-123-ranking.txt");

RefusedFile::Document refusedDocument()
{
    RefusedFile::Document d;
    d.at = refusalTime();
    d.page = Page::Ranking;
    d.path = QStringLiteral("/updateranking.php");
    d.url = QStringLiteral("http://127.0.0.1/merlox/updateranking.php");
    d.status = 422;
    d.answer = "invalid ranking";
    // 60 KB: more than a buffer's worth, so that a failing disk fails it
    // in its middle.
    d.data = QByteArray(60000, 'r');
    return d;
}

// Refused files of the matches page, one a second from 13:00:00.
QStringList olderFiles(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QStringLiteral("20261214-13%1%2-000-matches.txt")
                     .arg(i / 60, 2, 10, QLatin1Char('0'))
                     .arg(i % 60, 2, 10, QLatin1Char('0'));
    return names;
}

// The debug lines of the process, from any thread.
class DebugLines
{
public:
    DebugLines()
    {
        s_self = this;
        m_previous = qInstallMessageHandler(handler);
    }
    ~DebugLines()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        {
            QMutexLocker lock(&s_self->m_mutex);
            s_self->m_lines << text;
        }
        s_self->m_previous(type, context, text);
    }
    static inline DebugLines *s_self = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace

// Writing the refused files: whole or not at all, never in the way of the
// delivery, and only the newest kept.
class TestRefusedFolder : public QObject
{
    Q_OBJECT

private slots:
    void keep_data();
    void keep();
};

void TestRefusedFolder::keep_data()
{
    QTest::addColumn<QStringList>("before"); // files in the folder, of someone's
    QTest::addColumn<bool>("folderIsAFile");
    QTest::addColumn<qint64>("sizeLimit"); // on every file the process writes; 0: none
    QTest::addColumn<QString>("written"); // the name kept() tells; empty: none
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("debug"); // the start of a debug line told

    QTest::newRow("a new folder") << QStringList() << false << qint64(0) << Name << QStringList {Name}
                                  << "Refused document written to ";
    QTest::newRow("its place taken by a file") << QStringList() << true << qint64(0) << QString() << QStringList()
                                               << "Refused document: cannot make the folder ";
#ifdef Q_OS_UNIX
    // The disk takes the first 4 KB of the file and no more.
    QTest::newRow("a write that fails in its middle")
        << QStringList() << false << qint64(4096) << QString() << QStringList() << "Refused document: writing ";
#endif
    const QString second = QStringLiteral("20261214-140312-123-ranking-2.txt");
    QTest::newRow("a refusal in the same millisecond") << QStringList {Name} << false << qint64(0) << second
                                                       << QStringList {second, Name} << "Refused document written to ";
    const QString leftover = olderFiles(1).first() + QStringLiteral(".aZ09xQ");
    QTest::newRow("what a stopped write left")
        << QStringList {leftover} << false << qint64(0) << Name << QStringList {Name} << "Refused document written to ";
    // 100 older ones: the oldest goes; the operator's own file stays.
    const QStringList older = olderFiles(100);
    QStringList after = older.mid(1) << Name << QStringLiteral("notes.txt");
    std::sort(after.begin(), after.end());
    QTest::newRow("the newest 100 kept") << (QStringList(older) << QStringLiteral("notes.txt")) << false << qint64(0)
                                         << Name << after << "Refused document written to ";
}

void TestRefusedFolder::keep()
{
    QFETCH(QStringList, before);
    QFETCH(bool, folderIsAFile);
    QFETCH(qint64, sizeLimit);
    QFETCH(QString, written);
    QFETCH(QStringList, after);
    QFETCH(QString, debug);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("refused"));
    if (folderIsAFile) {
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else if (!before.isEmpty()) {
        QVERIFY(QDir().mkpath(folder));
        for (const QString &name : before) {
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("earlier");
        }
    }

    DebugLines lines;
    RefusedFolder refused;
    refused.setFolder(folder);
    QSignalSpy kept(&refused, &RefusedFolder::kept);
#ifdef Q_OS_UNIX
    rlimit previous {};
    if (sizeLimit) {
        // Past the limit a write fails with EFBIG instead of ending the
        // process.
        std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit limited = previous;
        limited.rlim_cur = rlim_t(sizeLimit);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
#endif
    refused.keep(refusedDocument(), true);
    refused.waitForWrites();
#ifdef Q_OS_UNIX
    if (sizeLimit)
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &previous), 0);
#endif

    // What the write told is posted to this thread by now.
    QCoreApplication::sendPostedEvents(&refused);
    if (written.isEmpty()) {
        // Nothing comes of it: the delivery goes on without the file.
        QCOMPARE(kept.size(), 0);
    } else {
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.first().at(0).toString(), folder + QLatin1Char('/') + written);
        QCOMPARE(kept.first().at(1).toBool(), true);
        QFile file(folder + QLatin1Char('/') + written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), RefusedFile::content(refusedDocument()));
    }
    if (folderIsAFile)
        QVERIFY(QFileInfo(folder).isFile());
    else
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), after);
    const QStringList told = lines.lines().filter(QStringLiteral("Refused document"));
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().startsWith(debug), qPrintable(told.first()));
}

QTEST_GUILESS_MAIN(TestRefusedFolder)
#include "tst_refusedfolder.moc"
