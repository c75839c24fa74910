#include "delivery/refusedfile.h"

#include <QtTest>

#include <algorithm>

namespace {

using Page = WaitingIndex::Page;

// 14:03:12.123 at an hour east of Greenwich, whatever the machine's zone.
QDateTime refusalTime()
{
    return QDateTime(QDate(2026, 12, 14), QTime(13, 3, 12, 123), Qt::UTC).toOffsetFromUtc(3600);
}

// Refused files of the ranking page, one a second from 13:00:00.
QStringList olderFiles(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QStringLiteral("20261214-13%1%2-000-ranking.txt")
                     .arg(i / 60, 2, 10, QLatin1Char('0'))
                     .arg(i % 60, 2, 10, QLatin1Char('0'));
    return names;
}

} // namespace

// The rules of the refused files: their names, which of them go, and what
// one holds.
class TestRefusedFile : public QObject
{
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void toRemove_data();
    void toRemove();
    void content_data();
    void content();
};

void TestRefusedFile::names_data()
{
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<Page>("page");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("name");

    QTest::newRow("ranking") << refusalTime() << Page::Ranking << 1 << "20261214-140312-123-ranking.txt";
    QTest::newRow("positions, a second one in the millisecond")
        << refusalTime() << Page::Position << 2 << "20261214-140312-123-positions-2.txt";
    QTest::newRow("matches at midnight") << QDateTime(QDate(2027, 1, 1), QTime(0, 0), Qt::UTC) << Page::Matches << 1
                                         << "20270101-000000-000-matches.txt";
}

void TestRefusedFile::names()
{
    QFETCH(QDateTime, at);
    QFETCH(Page, page);
    QFETCH(int, n);
    QFETCH(QString, name);

    QCOMPARE(RefusedFile::fileName(at, page, n), name);
    QVERIFY(RefusedFile::isRefusedFile(name));
    QVERIFY(!RefusedFile::isLeftover(name));
    // QSaveFile's temporary name, where the system has no unnamed files.
    QVERIFY(RefusedFile::isLeftover(name + QStringLiteral(".aB3xZ9")));
    QVERIFY(!RefusedFile::isRefusedFile(name + QStringLiteral(".aB3xZ9")));
}

void TestRefusedFile::toRemove_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QStringList>("removed");

    const QStringList three = olderFiles(3);
    QTest::newRow("within the bound") << three << 100 << QStringList();
    // Listed in any order; the oldest go.
    QTest::newRow("beyond it, the oldest go")
        << QStringList {three.at(2), three.at(0), three.at(1)} << 2 << QStringList {three.at(0)};
    const QStringList many = olderFiles(150);
    QTest::newRow("the last 100 of 150") << many << 100 << QStringList(many.mid(0, 50));
    QTest::newRow("exactly 100") << olderFiles(100) << 100 << QStringList();
    const QString sameMs = QStringLiteral("20261214-130000-000-ranking-2.txt");
    QTest::newRow("the second of a millisecond is the newer")
        << QStringList {sameMs, three.at(0)} << 1 << QStringList {three.at(0)};
    QTest::newRow("what a stopped write left, whatever the count")
        << (three + QStringList {three.at(1) + QStringLiteral(".Qx81aZ")}) << 100
        << QStringList {three.at(1) + QStringLiteral(".Qx81aZ")};
    // Someone else's files, even with names like the folder's.
    QTest::newRow("other files stay") << QStringList {QStringLiteral("notes.txt"), three.at(0) + QStringLiteral(".bak"),
                                                      QStringLiteral("20261214-130000-000-ranking.log"),
                                                      QStringLiteral("x-ranking.txt"), three.at(1)}
                                      << 0 << QStringList {three.at(1)};
}

void TestRefusedFile::toRemove()
{
    QFETCH(QStringList, names);
    QFETCH(int, kept);
    QFETCH(QStringList, removed);

    QStringList got = RefusedFile::toRemove(names, kept);
    std::sort(got.begin(), got.end());
    std::sort(removed.begin(), removed.end());
    QCOMPARE(got, removed);
}

void TestRefusedFile::content_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("text");

    const QByteArray head = "Document refusé par le site web MERLOX, gardé pour le support.\n"
                            "\n"
                            "Heure: 2026-12-14T14:03:12.123+01:00\n"
                            "Page: /updateranking.php\n"
                            "Adresse: https://resultats.example/merlox/updateranking.php\n"
                            "Statut: 413\n"
                            "\n";
    const QByteArray document = "Document envoyé, champ data décodé (37 octet(s)):\n"
                                "{\"dataType\":\"ranking\",\"nom\":\"Léa B\"}\n";
    QTest::newRow("an answer of one line")
        << QByteArray("Request Entity Too Large")
        << head + "Réponse du site (24 octet(s)):\nRequest Entity Too Large\n\n" + document;
    // An error page: it keeps its lines; its size says where it ends.
    QTest::newRow("an answer with blank lines of its own")
        << QByteArray("<html>\n\n<p>Too large</p>\n</html>\n")
        << head + "Réponse du site (33 octet(s)):\n<html>\n\n<p>Too large</p>\n</html>\n\n" + document;
    QTest::newRow("no answer") << QByteArray() << head + "Réponse du site (0 octet(s)):\n\n" + document;
}

void TestRefusedFile::content()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, text);

    RefusedFile::Document refused;
    refused.at = refusalTime();
    refused.page = Page::Ranking;
    refused.path = QStringLiteral("/updateranking.php");
    refused.url = QStringLiteral("https://resultats.example/merlox/updateranking.php");
    refused.status = 413;
    refused.answer = answer;
    // The "data" field as posted: form encoded.
    refused.data = "%7B%22dataType%22%3A%22ranking%22%2C%22nom%22%3A%22L%C3%A9a+B%22%7D";
    QCOMPARE(RefusedFile::content(refused), text);
}

QTEST_APPLESS_MAIN(TestRefusedFile)
#include "tst_refusedfile.moc"
