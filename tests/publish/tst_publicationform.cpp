#include "common/compactjson.h"
#include "publish/formencoding.h"
#include "publish/publicationform.h"

#include <QtTest>

#include <climits>

class TestPublicationForm : public QObject
{
    Q_OBJECT

private slots:
    void formEncoding_data();
    void formEncoding();
    void startTime_data();
    void startTime();
    void timeChooserEntries();
    void documentPath_data();
    void documentPath();
    void documentBodyIsTheFormOfTheCompactText();
};

void TestPublicationForm::formEncoding_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("ampersand") << "a&b" << QByteArray("a%26b");
    QTest::newRow("equals") << "a=b" << QByteArray("a%3Db");
    QTest::newRow("plus, read as a space if left alone") << "1+1" << QByteArray("1%2B1");
    QTest::newRow("asterisk kept") << "*" << QByteArray("*");
    QTest::newRow("hyphen, full stop, underscore kept") << "-._" << QByteArray("-._");
    QTest::newRow("tilde encoded") << "~" << QByteArray("%7E");
    QTest::newRow("space as plus") << "a b" << QByteArray("a+b");
    QTest::newRow("percent") << "%" << QByteArray("%25");
    QTest::newRow("colon and slash") << "09:00/x" << QByteArray("09%3A00%2Fx");
    QTest::newRow("line break") << "a\nb" << QByteArray("a%0Ab");
    QTest::newRow("accented letters as UTF-8, upper-case hex")
        << QString::fromUtf8("été") << QByteArray("%C3%A9t%C3%A9");
    QTest::newRow("outside the BMP") << QString::fromUtf8("\xF0\x9F\x98\x80") << QByteArray("%F0%9F%98%80");
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestPublicationForm::formEncoding()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(formEncode(value), encoded);
}

void TestPublicationForm::startTime_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QTime>("time");

    QTest::newRow("first entry") << 0 << QTime(6, 0);
    QTest::newRow("default entry") << 12 << QTime(9, 0);
    QTest::newRow("last entry") << 71 << QTime(23, 45);
    QTest::newRow("one before the list") << -1 << QTime(5, 45);
    QTest::newRow("one past the list wraps to midnight") << 72 << QTime(0, 0);
    QTest::newRow("largest int") << INT_MAX << QTime(13, 45);
    QTest::newRow("smallest int") << INT_MIN << QTime(22, 0);
}

void TestPublicationForm::startTime()
{
    QFETCH(int, index);
    QFETCH(QTime, time);
    QCOMPARE(PublicationForm::startTime(index), time);
}

void TestPublicationForm::timeChooserEntries()
{
    const QStringList entries = PublicationForm::timeChooserEntries();
    QCOMPARE(entries.size(), 72);
    QCOMPARE(entries.mid(0, 5), QStringList({"06h00", "06h15", "06h30", "06h45", "07h00"}));
    QCOMPARE(entries.at(12), QStringLiteral("09h00"));
    QCOMPARE(entries.at(71), QStringLiteral("23h45"));
}

void TestPublicationForm::documentPath_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("path");

    QTest::newRow("ranking") << QByteArray(R"({"dataType":"ranking"})") << "/updateranking.php";
    QTest::newRow("position, plural page") << QByteArray(R"({"dataType":"position"})") << "/updatepositions.php";
    QTest::newRow("matches") << QByteArray(R"({"dataType":"matches"})") << "/updatematches.php";
    QTest::newRow("case matters") << QByteArray(R"({"dataType":"Ranking"})") << QString();
    QTest::newRow("plural positions is not a type") << QByteArray(R"({"dataType":"positions"})") << QString();
    QTest::newRow("missing type") << QByteArray(R"({"rows":[]})") << QString();
    QTest::newRow("type not a text") << QByteArray(R"({"dataType":1})") << QString();
    QTest::newRow("array root") << QByteArray(R"([{"dataType":"ranking"}])") << QString();
    QTest::newRow("null document") << QByteArray() << QString();
}

void TestPublicationForm::documentPath()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, path);
    QCOMPARE(PublicationForm::documentPath(QJsonDocument::fromJson(json)), path);
}

void TestPublicationForm::documentBodyIsTheFormOfTheCompactText()
{
    const QJsonDocument doc = QJsonDocument::fromJson(R"({"dataType":"ranking","n":"Zoé & co = 1+1 ~*"})");
    const QByteArray compact = compactJson(doc);
    const QByteArray account("username=u&password=p");
    QCOMPARE(PublicationForm::documentBody(account, compact),
             account + "&data=" + formEncode(QString::fromUtf8(doc.toJson(QJsonDocument::Compact))));
}

QTEST_GUILESS_MAIN(TestPublicationForm)
#include "tst_publicationform.moc"
