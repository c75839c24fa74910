/*
 * Runs a delivery against a small HTTP site within the test and checks how refusals change what is
 * held, sent again, set aside or reported. Each test scripts the site's answers, opens the
 * delivery on a fresh folder, sets the account, hands documents over and lets the event loop run
 * until the expected state is reached. What happened is read from the delivery's signals through
 * spies, from its own waiting and holding state, and in some tests from the number of posts the
 * site received.
 */
#include "delivery/documentdelivery.h"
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
    void siteBackWakesPagesWaitingOutABackoff();
    void refusedDocumentIsSetAsideAndTheNextGoes();
};

void TestDocumentDelivery::refusalOfAPostMadeBeforeTheAccountChangedIsNotHeld()
{
    int posts = 0;
    HttpTestServer site([&posts](const ReceivedRequest &request) {
        ++posts;
        // The '&' after the password closes that field, so only exactly "new" is accepted; a post
        // made with "old" gets the 401.
        return request.body.startsWith("username=u&password=new&") ? HttpTestServer::answer("200 OK", "")
                                                                   : HttpTestServer::answer("401 Unauthorized", "");
    });
    QTemporaryDir folder;
    // The delivery is given a pointer to this client, so the client is declared first and is
    // destroyed after it.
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
    // A single report with the value 1 shows that the 401 led to no report of its own.
    QTRY_COMPARE(status.size(), 1);
    QCOMPARE(status.last().at(0).toInt(), 1);
    // One post refused with the old password, then the same document taken with the new one.
    QCOMPARE(posts, 2);
    QCOMPARE(delivery.waitingCount(), 0);
    QCOMPARE(popups.size(), 0);
    for (const QList<QVariant> &line : lines)
        QVERIFY2(line.at(0).toString() != QStringLiteral("Mauvais identifiants."), qPrintable(line.at(0).toString()));
}

void TestDocumentDelivery::pageWhoseDocumentsWereGivenUpNoLongerHoldsTheTick()
{
    HttpTestServer site([](const ReceivedRequest &request) {
        // Only the ranking page is refused, so one page can be held while another still works.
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

    // 80 bytes fit under the bound of 100, but a second document of 80 would make 160, so the next
    // one pushes this one out.
    delivery.deliver(DeliveryStore::Page::Ranking, QByteArray(80, 'r'));
    // The 404 has to be dealt with before the position is handed over; otherwise the ranking would
    // not yet be held when it is given up.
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
    // Other lines may come before or after, so one match anywhere is enough. The prefix includes
    // the number, which must be 1.
    for (const QList<QVariant> &line : lines)
        toldGivenUp |= line.at(0).toString().startsWith(QStringLiteral("File d'attente pleine: 1 documents"));
    QVERIFY(toldGivenUp);
}

void TestDocumentDelivery::siteBackWakesPagesWaitingOutABackoff()
{
    // The position page is told to wait an hour; once a ranking is taken
    // after a failure, the site is back and the position goes at once.
    bool down = true;
    // `down` is read by reference at each request, so one assignment in the test changes the
    // answers from then on.
    HttpTestServer site([&down](const ReceivedRequest &request) {
        if (!down)
            return HttpTestServer::answer("200 OK", "");
        // Only the position page gets a Retry-After, in seconds; the ranking's 503 names no delay.
        if (request.requestLine.contains("updatepositions"))
            return HttpTestServer::answer("503 Service Unavailable", "", "Retry-After: 3600\r\n");
        return HttpTestServer::answer("503 Service Unavailable", "");
    });
    QTemporaryDir folder;
    HttpClient http;
    DocumentDelivery delivery(&http);
    delivery.open(folder.path());
    QSignalSpy lines(&delivery, &DocumentDelivery::log);
    delivery.setAccount(site.url(QStringLiteral("/merlox")).toString(), "username=u&password=p", true);
    delivery.deliver(DeliveryStore::Page::Position, QByteArray(80, 'p'));
    delivery.deliver(DeliveryStore::Page::Ranking, QByteArray(80, 'r'));
    QTRY_VERIFY(lines.size() >= 3);
    QVERIFY(delivery.isHolding());
    // The test calls nothing more that would start a delivery: the ranking has to be tried again
    // by the delivery itself.
    down = false;
    // QTRY_COMPARE gives up after five seconds by default, far short of the hour, so zero is
    // reached only if the position's wait was cut short.
    QTRY_COMPARE(delivery.waitingCount(), 0);
    QVERIFY(!delivery.isHolding());
}

void TestDocumentDelivery::refusedDocumentIsSetAsideAndTheNextGoes()
{
    int posts = 0;
    HttpTestServer site([&posts](const ReceivedRequest &request) {
        ++posts;
        return request.body.endsWith("data=bad") ? HttpTestServer::answer("422 Unprocessable Entity", "no")
                                                 : HttpTestServer::answer("200 OK", "");
    });
    QTemporaryDir folder;
    HttpClient http;
    DocumentDelivery delivery(&http);
    delivery.open(folder.path());
    QSignalSpy status(&delivery, &DocumentDelivery::linkStatusReported);
    delivery.setAccount(site.url(QStringLiteral("/merlox")).toString(), "username=u&password=p", true);
    // Both documents go to the same page, so the bad one stands ahead of the good one and would
    // block it if it were kept in line.
    delivery.deliver(DeliveryStore::Page::Matches, "bad");
    delivery.deliver(DeliveryStore::Page::Matches, "good");
    QTRY_COMPARE(delivery.waitingCount(), 0);
    // One post for each document: the refused one is not sent a second time.
    QCOMPARE(posts, 2);
    // The status may arrive after the count has dropped to zero, hence a wait of its own. The
    // emptiness check comes first because last() needs an entry.
    QTRY_VERIFY(!status.isEmpty() && status.last().at(0).toInt() == 1);
    // Setting aside is not dropping: the payload stays readable in the store, with the site's
    // status and answer text.
    const QVector<DeliveryStore::Refusal> kept = delivery.store()->refusals();
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().payload, QByteArray("bad"));
    QCOMPARE(kept.first().status, 422);
    QCOMPARE(kept.first().answer, QStringLiteral("no"));
}

QTEST_GUILESS_MAIN(TestDocumentDelivery)
#include "tst_documentdelivery.moc"
