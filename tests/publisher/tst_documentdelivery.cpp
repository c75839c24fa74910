#include "documentdelivery.h"
#include "httptestserver.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The delivery alone, against a site on loopback that refuses one page.
class TestDocumentDelivery : public QObject
{
    Q_OBJECT

private slots:
    void pageWhoseDocumentsWereGivenUpNoLongerHoldsTheTick();
    void refusalOfAPostMadeBeforeTheAccountChangedIsNotHeld();
};

void TestDocumentDelivery::refusalOfAPostMadeBeforeTheAccountChangedIsNotHeld()
{
    int posts = 0;
    HttpTestServer site([&posts](const ReceivedRequest &request) {
        ++posts;
        return request.body.startsWith("username=u&password=new&") ? HttpTestServer::answer("200 OK", "")
                                                                   : HttpTestServer::answer("401 Unauthorized", "");
    });
    QTemporaryDir folder;
    HttpClient http;
    DocumentDelivery delivery(&http);
    delivery.open(folder.path());
    QSignalSpy status(&delivery, &DocumentDelivery::linkStatusReported);
    QSignalSpy lines(&delivery, &DocumentDelivery::log);
    QSignalSpy popups(&delivery, &DocumentDelivery::logError);
    const QString url = site.url(QStringLiteral("/merlox")).toString();
    delivery.setAccount(url, "username=u&password=old", true);

    // The operator types the right password while the post with the old
    // one is on its way: its refusal must not hold the page for minutes.
    delivery.deliver(DeliveryStore::Page::Matches, QByteArray(80, 'm'));
    delivery.setAccount(url, "username=u&password=new", true);
    QTRY_COMPARE(status.size(), 1);
    QCOMPARE(status.last().at(0).toInt(), 1);
    QCOMPARE(posts, 2);
    QCOMPARE(delivery.waitingCount(), 0);
    QCOMPARE(popups.size(), 0);
    for (const QList<QVariant> &line : lines)
        QVERIFY2(line.at(0).toString() != QStringLiteral("Mauvais identifiants."), qPrintable(line.at(0).toString()));
}

void TestDocumentDelivery::pageWhoseDocumentsWereGivenUpNoLongerHoldsTheTick()
{
    HttpTestServer site([](const ReceivedRequest &request) {
        return request.requestLine.contains("updateranking") ? HttpTestServer::answer("404 Not Found", "")
                                                             : HttpTestServer::answer("200 OK", "");
    });
    QTemporaryDir folder;
    HttpClient http;
    DocumentDelivery delivery(&http);
    delivery.open(folder.path());
    // Room for one document: the next one gives the oldest up.
    delivery.store()->setByteBound(100);
    QSignalSpy status(&delivery, &DocumentDelivery::linkStatusReported);
    QSignalSpy lines(&delivery, &DocumentDelivery::log);
    delivery.setAccount(site.url(QStringLiteral("/merlox")).toString(), "username=u&password=p", true);

    delivery.deliver(DeliveryStore::Page::Ranking, QByteArray(80, 'r'));
    QTRY_COMPARE(status.size(), 1);
    QCOMPARE(status.last().at(0).toInt(), 0);
    QVERIFY(delivery.isHolding());

    // The held ranking is given up to make room for a position, which the
    // site takes: nothing waits any more, so the tick comes back.
    delivery.deliver(DeliveryStore::Page::Position, QByteArray(80, 'p'));
    QTRY_COMPARE(status.size(), 2);
    QCOMPARE(status.last().at(0).toInt(), 1);
    QVERIFY(!delivery.isHolding());
    QCOMPARE(delivery.waitingCount(), 0);
    bool toldGivenUp = false;
    for (const QList<QVariant> &line : lines)
        toldGivenUp |= line.at(0).toString().startsWith(QStringLiteral("File d'attente pleine: 1 documents"));
    QVERIFY(toldGivenUp);
}

QTEST_GUILESS_MAIN(TestDocumentDelivery)
#include "tst_documentdelivery.moc"
