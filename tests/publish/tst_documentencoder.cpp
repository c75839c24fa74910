#include "publish/documentencoder.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

// The link's documents as the publisher stores them: encoded in the link's
// thread, each to its page, in the order they came.
class TestDocumentEncoder : public QObject
{
    Q_OBJECT

private slots:
    void pageAndForm_data();
    void pageAndForm();
    void inOrderAcrossThreads();
};

void TestDocumentEncoder::pageAndForm_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("page");
    QTest::addColumn<QByteArray>("encodedData");

    QTest::newRow("ranking") << QByteArray(R"({ "dataType": "ranking", "name": "Été 2026" })") << 0
                             << QByteArray(
                                    "%7B%22dataType%22%3A%22ranking%22%2C%22name%22%3A%22%C3%89t%C3%A9+2026%22%7D");
    QTest::newRow("position") << QByteArray(R"({"dataType":"position","targets":[1, 2]})") << 1
                              << QByteArray("%7B%22dataType%22%3A%22position%22%2C%22targets%22%3A%5B1%2C2%5D%7D");
    QTest::newRow("matches") << QByteArray(R"({"dataType":"matches"})") << 2
                             << QByteArray("%7B%22dataType%22%3A%22matches%22%7D");
    QTest::newRow("unknown type: not posted") << QByteArray(R"({"dataType":"scores"})") << -1 << QByteArray();
    QTest::newRow("no type") << QByteArray(R"({"sequence":4})") << -1 << QByteArray();
    QTest::newRow("type of another case") << QByteArray(R"({"dataType":"Ranking"})") << -1 << QByteArray();
    QTest::newRow("array root") << QByteArray(R"([{"dataType":"ranking"}])") << -1 << QByteArray();
}

void TestDocumentEncoder::pageAndForm()
{
    QFETCH(QByteArray, json);
    QFETCH(int, page);
    QFETCH(QByteArray, encodedData);

    const EncodedDocument document = encodeDocument(QJsonDocument::fromJson(json));
    QCOMPARE(document.page, page);
    QCOMPARE(document.encodedData, encodedData);
}

void TestDocumentEncoder::inOrderAcrossThreads()
{
    QThread thread;
    DocumentEncoder encoder;
    encoder.moveToThread(&thread);
    thread.start();
    QList<QByteArray> got;
    connect(&encoder, &DocumentEncoder::encoded, this, [&](int, const QByteArray &data) { got << data; });

    constexpr int Documents = 500;
    for (int i = 0; i < Documents; ++i) {
        const QString type = i % 3 ? QStringLiteral("ranking") : QStringLiteral("scores");
        const QByteArray text = QStringLiteral(R"({"dataType":"%1","sequence":%2})").arg(type).arg(i).toUtf8();
        QMetaObject::invokeMethod(&encoder, [&encoder, text, type] { encoder.encodeText(text, type); });
    }
    QTRY_COMPARE(got.size(), Documents);
    thread.quit();
    thread.wait();
    for (int i = 0; i < Documents; ++i) {
        if (i % 3)
            QVERIFY2(got[i].endsWith(QByteArray("%22sequence%22%3A" + QByteArray::number(i) + "%7D")),
                     got[i].constData());
        else
            QCOMPARE(got[i], QByteArray());
    }
}

QTEST_GUILESS_MAIN(TestDocumentEncoder)
#include "tst_documentencoder.moc"
