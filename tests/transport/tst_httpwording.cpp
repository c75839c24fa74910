/*
 * Feeds the head of an HTTP answer to an AnswerHead, one header line per call, and compares the
 * status line and Retry-After it ends up with. Each table row lists the raw lines in order of
 * arrival and the two expected values. One AnswerHead takes all lines of a row, so a row also
 * shows what a later line does to an earlier one.
 */
#include "transport/httpwording.h"

#include <QtTest>

// The wording of errors is tested through HttpClient's own functions, in
// tst_httpclient's tables; here, the reading of an answer's head.
class TestHttpWording : public QObject
{
    Q_OBJECT

private slots:
    void answerHead_data();
    void answerHead();
};

void TestHttpWording::answerHead_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("retryAfter");

    QTest::newRow("status line without its line end, other headers left")
        << QByteArrayList {"HTTP/1.1 503 Service Unavailable\r\n", "Content-Type: text/html\r\n", "\r\n"}
        << QByteArray("HTTP/1.1 503 Service Unavailable") << QByteArray();
    QTest::newRow("Retry-After in seconds")
        << QByteArrayList {"HTTP/1.1 429 Too Many Requests\r\n", "Retry-After: 120\r\n", "\r\n"}
        << QByteArray("HTTP/1.1 429 Too Many Requests") << QByteArray("120");
    // Blanks go from around the header's name and value, leaving "7", but the status line keeps
    // its trailing blank: just its line end is cut.
    QTest::newRow("a name in any case, blanks around name and value")
        << QByteArrayList {"HTTP/2 503 \r\n", "retry-AFTER :  7 \r\n"} << QByteArray("HTTP/2 503 ") << QByteArray("7");
    QTest::newRow("a date keeps its colons")
        << QByteArrayList {"HTTP/1.1 503 x\r\n", "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n"}
        << QByteArray("HTTP/1.1 503 x") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT");
    QTest::newRow("a bare line feed ends a line too") << QByteArrayList {"HTTP/1.0 500 Oops\n", "Retry-After: 3\n"}
                                                      << QByteArray("HTTP/1.0 500 Oops") << QByteArray("3");
    QTest::newRow("the last Retry-After counts")
        << QByteArrayList {"HTTP/1.1 503 x\r\n", "Retry-After: 5\r\n", "Retry-After: 9\r\n"}
        << QByteArray("HTTP/1.1 503 x") << QByteArray("9");
    // None of these may set retryAfter: the whole name must match, and a colon must follow it.
    QTest::newRow("names that only look alike, and no name at all")
        << QByteArrayList {"HTTP/1.1 503 x\r\n", "X-Retry-After: 5\r\n", "Retry-After-Ms: 9\r\n", ": 3\r\n",
                           "Retry-After 4\r\n"}
        << QByteArray("HTTP/1.1 503 x") << QByteArray();
    // The second status line starts a new head, so the 5 is dropped. A blank line alone clears
    // nothing: the rows above that end with one keep their values.
    QTest::newRow("an interim answer's head is forgotten")
        << QByteArrayList {"HTTP/1.1 100 Continue\r\n", "Retry-After: 5\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}
        << QByteArray("HTTP/1.1 200 OK") << QByteArray();
}

void TestHttpWording::answerHead()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, retryAfter);

    AnswerHead head;
    for (const QByteArray &line : lines) {
        // libcurl's buffer holds more than the line: only `length` counts.
        const QByteArray buffer = line + "Retry-After: 1\r\n";
        head.readLine(buffer.constData(), line.size());
    }
    QCOMPARE(head.statusLine, statusLine);
    QCOMPARE(head.retryAfter, retryAfter);
}

QTEST_GUILESS_MAIN(TestHttpWording)
#include "tst_httpwording.moc"
