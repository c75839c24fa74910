#include "delivery/documentdelivery.h"
#include "httptestserver.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Documents named by their number, as the site and the store see them.
QByteArray document(int n)
{
    return QByteArray("doc-") + QByteArray::number(n) + '-' + QByteArray(3000, 'x');
}

QString nameOf(const QByteArray &payload)
{
    return QString::fromLatin1(payload.left(payload.indexOf('-', 4)));
}

// What waits in a folder's store, in order, as a new start finds it.
QStringList waitingIn(const QString &folder)
{
    DeliveryStore store;
    if (!store.open(folder))
        return {QStringLiteral("<not opened>")};
    QStringList out;
    for (const quint64 seq : store.seqs(DeliveryStore::Page::Ranking)) {
        const std::optional<DeliveryStore::Entry> e = store.entry(seq);
        out << (e ? nameOf(e->payload) : QStringLiteral("<unreadable>"));
    }
    return out;
}

} // namespace

// The delivery alone, against a site on loopback that refuses one page.
class TestDocumentDelivery : public QObject
{
    Q_OBJECT

private slots:
    void pageWhoseDocumentsWereGivenUpNoLongerHoldsTheTick();
    void refusalOfAPostMadeBeforeTheAccountChangedIsNotHeld();
    void siteBackWakesPagesWaitingOutABackoff();
    void refusedDocumentIsSetAsideAndTheNextGoes();
    void refusedDocumentsAreWrittenForSupport_data();
    void refusedDocumentsAreWrittenForSupport();
    void answersAndDocumentsInterleave_data();
    void answersAndDocumentsInterleave();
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

void TestDocumentDelivery::siteBackWakesPagesWaitingOutABackoff()
{
    // The position page is told to wait an hour; once a ranking is taken
    // after a failure, the site is back and the position goes at once.
    bool down = true;
    HttpTestServer site([&down](const ReceivedRequest &request) {
        if (!down)
            return HttpTestServer::answer("200 OK", "");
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
    down = false;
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
    delivery.deliver(DeliveryStore::Page::Matches, "bad");
    delivery.deliver(DeliveryStore::Page::Matches, "good");
    QTRY_COMPARE(delivery.waitingCount(), 0);
    QCOMPARE(posts, 2);
    QTRY_VERIFY(!status.isEmpty() && status.last().at(0).toInt() == 1);
    const QVector<DeliveryStore::Refusal> kept = delivery.store()->refusals();
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().payload, QByteArray("bad"));
    QCOMPARE(kept.first().status, 422);
    QCOMPARE(kept.first().answer, QStringLiteral("no"));
}

void TestDocumentDelivery::refusedDocumentsAreWrittenForSupport_data()
{
    QTest::addColumn<bool>("writable");

    QTest::newRow("a folder that can be written") << true;
    // A file in the folder's place.
    QTest::newRow("a folder that cannot be") << false;
}

void TestDocumentDelivery::refusedDocumentsAreWrittenForSupport()
{
    QFETCH(bool, writable);

    // Two refused documents in a row, then one taken.
    HttpTestServer site([](const ReceivedRequest &request) {
        return request.body.contains("&data=bad") ? HttpTestServer::answer("422 Unprocessable Entity", "invalid")
                                                  : HttpTestServer::answer("200 OK", "");
    });
    QTemporaryDir dir;
    const QString refusedFolder = dir.filePath(QStringLiteral("refused"));
    if (!writable) {
        QFile blocker(refusedFolder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    HttpClient http;
    DocumentDelivery delivery(&http);
    delivery.open(dir.filePath(QStringLiteral("queue")), refusedFolder);
    QSignalSpy lines(&delivery, &DocumentDelivery::log);
    const QString url = site.url(QStringLiteral("/merlox")).toString();
    delivery.setAccount(url, "username=u&password=secret", true);
    delivery.deliver(DeliveryStore::Page::Matches, "bad%7B%22n%22%3A1%7D");
    delivery.deliver(DeliveryStore::Page::Matches, "bad%7B%22n%22%3A2%7D");
    delivery.deliver(DeliveryStore::Page::Matches, "good");
    QTRY_COMPARE(delivery.waitingCount(), 0);
    delivery.refusedFolder()->waitForWrites();
    QCoreApplication::sendPostedEvents(delivery.refusedFolder());

    // Either way both are set aside in the store, and the next one went.
    QCOMPARE(delivery.store()->refusals().size(), 2);
    QStringList told;
    for (const QList<QVariant> &line : qAsConst(lines))
        if (line.at(0).toString() != QStringLiteral("Envoi des données sur internet..."))
            told << line.at(0).toString();
    const QString answer = QStringLiteral("Réponse du site web MERLOX: 422:");
    const QString keptLine = QStringLiteral("Document refusé enregistré pour le support: ");
    QCOMPARE(told.filter(answer).size(), 1);
    if (!writable) {
        QVERIFY(QFileInfo(refusedFolder).isFile());
        QCOMPARE(told.filter(keptLine).size(), 0);
        return;
    }
    // Told once, as the refusal is, after its lines; it names the first
    // file.
    // In the order of the refusals, the second of a millisecond after.
    QStringList files = QDir(refusedFolder).entryList(QDir::Files);
    std::sort(files.begin(), files.end(),
              [](const QString &a, const QString &b) { return a.chopped(4) < b.chopped(4); });
    QCOMPARE(files.size(), 2);
    QCOMPARE(told.filter(keptLine),
             QStringList {keptLine + QDir::toNativeSeparators(refusedFolder + QLatin1Char('/') + files.first())});
    QVERIFY(told.indexOf(QRegularExpression(QRegularExpression::escape(keptLine) + QLatin1String(".*")))
            > told.indexOf(QRegularExpression(QRegularExpression::escape(answer) + QLatin1String(".*"))));
    for (int n = 1; n <= 2; ++n) {
        QFile file(refusedFolder + QLatin1Char('/') + files.at(n - 1));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY2(text.endsWith(QByteArray("\nbad{\"n\":" + QByteArray::number(n) + "}\n")), text.constData());
        QVERIFY2(text.contains("\nPage: /updatematches.php\n"), text.constData());
        QVERIFY2(text.contains(QByteArray("\nAdresse: " + url.toUtf8() + "/updatematches.php\n")), text.constData());
        QVERIFY2(text.contains("\nStatut: 422\n"), text.constData());
        QVERIFY2(text.contains("):\ninvalid\n"), text.constData());
        // The account stays out of it.
        QVERIFY2(!text.contains("secret"), text.constData());
    }
}

void TestDocumentDelivery::answersAndDocumentsInterleave_data()
{
    QTest::addColumn<int>("documents"); // delivered in one turn at the start
    QTest::addColumn<QStringList>("answers"); // to the posts in order; 200 after
    QTest::addColumn<int>("atPost"); // the site runs `action` as this post reaches it
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("posts"); // document and password, as the site got them
    QTest::addColumn<QStringList>("refused");

    QTest::newRow("a burst in one turn") << 4 << QStringList {} << 0 << QString() //
                                         << QStringList {"doc-1 p", "doc-2 p", "doc-3 p", "doc-4 p"} << QStringList {};
    QTest::newRow("documents come while the first is in flight")
        << 1 << QStringList {} << 1 << "deliver 2 3 4" //
        << QStringList {"doc-1 p", "doc-2 p", "doc-3 p", "doc-4 p"} << QStringList {};
    QTest::newRow("documents come while a later one is in flight")
        << 3 << QStringList {} << 2 << "deliver 4 5" //
        << QStringList {"doc-1 p", "doc-2 p", "doc-3 p", "doc-4 p", "doc-5 p"} << QStringList {};
    QTest::newRow("the account changes while a post is in flight")
        << 3 << QStringList {} << 1 << "account q" //
        << QStringList {"doc-1 p", "doc-2 q", "doc-3 q"} << QStringList {};
    QTest::newRow("a failed post goes again before the next")
        << 3 << QStringList {"200", "503"} << 0 << QString() //
        << QStringList {"doc-1 p", "doc-2 p", "doc-2 p", "doc-3 p"} << QStringList {};
    QTest::newRow("a refusal lets the next go")
        << 3 << QStringList {"422"} << 0 << QString() //
        << QStringList {"doc-1 p", "doc-2 p", "doc-3 p"} << QStringList {"doc-1"};
    QTest::newRow("a refusal, then documents while the next is in flight")
        << 2 << QStringList {"422"} << 2 << "deliver 3 4" //
        << QStringList {"doc-1 p", "doc-2 p", "doc-3 p", "doc-4 p"} << QStringList {"doc-1"};
}

void TestDocumentDelivery::answersAndDocumentsInterleave()
{
    QFETCH(int, documents);
    QFETCH(QStringList, answers);
    QFETCH(int, atPost);
    QFETCH(QString, action);
    QFETCH(QStringList, posts);
    QFETCH(QStringList, refused);

    // A failed post goes again after a hundredth of the program's wait.
    qputenv("MERLOX_RETRY_SCALE", "0.01");
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("queue"));
    HttpClient http;
    DocumentDelivery delivery(&http);
    qunsetenv("MERLOX_RETRY_SCALE");
    const auto deliver = [&delivery](int n) { delivery.deliver(DeliveryStore::Page::Ranking, document(n)); };

    QString url;
    QStringList got;
    // Taken or refused: the site is done with them.
    QSet<QString> done;
    HttpTestServer site([&](const ReceivedRequest &request) {
        const QByteArray data = request.body.mid(request.body.indexOf("&data=") + 6);
        const QByteArray password = request.body.mid(request.body.indexOf("password=") + 9, 1);
        got << nameOf(data) + QLatin1Char(' ') + QString::fromLatin1(password);
        if (got.size() == atPost) {
            const QStringList words = action.split(QLatin1Char(' '));
            if (words.first() == QLatin1String("deliver")) {
                for (int i = 1; i < words.size(); ++i)
                    deliver(words.at(i).toInt());
            } else {
                delivery.setAccount(url, "username=u&password=" + words.at(1).toLatin1(), true);
            }
        }
        const QByteArray status = got.size() <= answers.size() ? answers.at(got.size() - 1).toLatin1() : "200";
        if (status != "503")
            done << nameOf(data);
        return HttpTestServer::answer(status + (status == "200" ? " OK" : " Not taken"), "");
    });
    url = site.url(QStringLiteral("/merlox")).toString();

    // A kill at any post: the copy of the files it leaves must hold the
    // document posted and every one the site has not answered yet. The
    // document taken last may come back: it is posted again.
    int snapshots = 0;
    QStringList lost;
    connect(&delivery, &DocumentDelivery::log, this, [&](const QString &line) {
        if (line != QStringLiteral("Envoi des données sur internet..."))
            return;
        const QString copy = dir.filePath(QStringLiteral("kill-%1").arg(++snapshots));
        QDir().mkpath(copy);
        for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
            const QString name = DeliveryStore::fileName() + suffix;
            if (QFile::exists(folder + QLatin1Char('/') + name))
                QVERIFY(QFile::copy(folder + QLatin1Char('/') + name, copy + QLatin1Char('/') + name));
        }
        const QStringList kept = waitingIn(copy);
        const std::optional<DeliveryStore::Entry> inFlight
            = delivery.store()->entry(delivery.store()->seqs(DeliveryStore::Page::Ranking).value(0));
        QStringList owed;
        if (inFlight)
            owed << nameOf(inFlight->payload);
        for (const QString &post : qAsConst(got))
            if (!done.contains(post.section(QLatin1Char(' '), 0, 0)))
                owed << post.section(QLatin1Char(' '), 0, 0);
        for (const QString &name : qAsConst(owed))
            if (!kept.contains(name))
                lost << QStringLiteral("%1 at post %2").arg(name).arg(snapshots);
    });

    delivery.open(folder);
    delivery.setAccount(url, "username=u&password=p", true);
    for (int n = 1; n <= documents; ++n)
        deliver(n);
    QTRY_COMPARE(got.size(), posts.size());
    QTRY_COMPARE(delivery.waitingCount(), 0);
    QCOMPARE(got, posts);
    QCOMPARE(lost, QStringList());
    QVERIFY(snapshots > 0);
    QStringList setAside;
    for (const DeliveryStore::Refusal &r : delivery.store()->refusals())
        setAside << nameOf(r.payload);
    QCOMPARE(setAside, refused);
    // The removals were committed: a new start finds nothing to post.
    delivery.store()->close();
    QCOMPARE(waitingIn(folder), QStringList());
}

QTEST_GUILESS_MAIN(TestDocumentDelivery)
#include "tst_documentdelivery.moc"
