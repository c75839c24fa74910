/*
 * Checks how parseAnnouncement turns one comma-separated datagram into a host, taken from the
 * fourth field, and a port, taken from the sixth. Each row gives the raw bytes, whether they are
 * accepted, and the values expected. The test slot fills the result beforehand, so a rejected
 * datagram must also leave it unchanged.
 */
#include "discovery/announcement.h"

#include <QtTest>

class TestAnnouncement : public QObject
{
    Q_OBJECT

private slots:
    void parses_data();
    void parses();
};

void TestAnnouncement::parses_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("six fields") << QByteArray("a,b,c,10.0.0.5,e,5000") << true << "10.0.0.5" << 5000;
    QTest::newRow("eight fields, the rest ignored")
        << QByteArray("a,b,c,10.0.0.5,e,5000,x,y") << true << "10.0.0.5" << 5000;
    QTest::newRow("five fields") << QByteArray("a,b,c,10.0.0.5,e") << false << QString() << 0;
    // The trailing comma creates a sixth field, so the count passes; the rejection comes from the
    // empty text not being a number.
    QTest::newRow("five fields and a trailing comma count as six, empty port")
        << QByteArray("a,b,c,10.0.0.5,e,") << false << QString() << 0;
    QTest::newRow("port not a number") << QByteArray("a,b,c,10.0.0.5,e,port") << false << QString() << 0;
    QTest::newRow("port not base 10") << QByteArray("a,b,c,10.0.0.5,e,0x10") << false << QString() << 0;
    // One more than 2147483647, the largest 32-bit int, so the conversion fails rather than
    // wrapping.
    QTest::newRow("port past the int range") << QByteArray("a,b,c,10.0.0.5,e,2147483648") << false << QString() << 0;
    QTest::newRow("no range test on the port") << QByteArray("a,b,c,h,e,-7") << true << "h" << -7;
    QTest::newRow("port 0 taken") << QByteArray("a,b,c,h,e,0") << true << "h" << 0;
    QTest::newRow("spaces kept in the host, accepted around the port")
        << QByteArray("a,b,c, 10.0.0.5 ,e, 5000 ") << true << " 10.0.0.5 " << 5000;
    QTest::newRow("host case kept") << QByteArray("a,b,c,Merlox.LOCAL,e,5000") << true << "Merlox.LOCAL" << 5000;
    QTest::newRow("empty host accepted") << QByteArray(",,,,,5000") << true << "" << 5000;
    QTest::newRow("six empty fields") << QByteArray(",,,,,") << false << QString() << 0;
    QTest::newRow("empty datagram") << QByteArray() << false << QString() << 0;
    // The literal is split because \000 would be read as a single octal escape. The explicit
    // length of 17 keeps the bytes after the NUL in the array; the port is then 50, not 5000.
    QTest::newRow("read up to a NUL byte") << QByteArray("a,b,c,h,e,50\0"
                                                         "00,x",
                                                         17)
                                           << true << "h" << 50;
    // The text ends after "a,b,c,h", which leaves four fields, although all 15 bytes hold six.
    QTest::newRow("NUL before the sixth field") << QByteArray("a,b,c,h\0,e,5000", 15) << false << QString() << 0;
    QTest::newRow("UTF-8 host") << QByteArray("a,b,c,salle-\xc3\xa9quipe,e,5000") << true
                                << QString::fromUtf8("salle-\xc3\xa9quipe") << 5000;
    // The byte 0xff never occurs in UTF-8; it becomes U+FFFD and the datagram is still accepted.
    QTest::newRow("invalid UTF-8 replaced")
        << QByteArray("a,b,c,h\xff,e,5000") << true << QStringLiteral("h\uFFFD") << 5000;
}

void TestAnnouncement::parses()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, accepted);
    QFETCH(QString, host);
    QFETCH(int, port);

    // Values that no row expects, so a write made before the rejection would show.
    Announcement a;
    a.host = QStringLiteral("untouched");
    a.port = 1;
    QCOMPARE(parseAnnouncement(datagram, &a), accepted);
    if (accepted) {
        QCOMPARE(a.host, host);
        QCOMPARE(a.port, port);
    } else {
        QCOMPARE(a.host, QStringLiteral("untouched"));
        QCOMPARE(a.port, 1);
    }
}

QTEST_APPLESS_MAIN(TestAnnouncement)
#include "tst_announcement.moc"
