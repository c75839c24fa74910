#include "delivery/replyreport.h"

#include <QtTest>

class TestReplyReport : public QObject
{
    Q_OBJECT

private slots:
    void classes_data();
    void classes();
    void events_data();
    void events();
    void retryDelays_data();
    void retryDelays();
    void bodyLines_data();
    void bodyLines();
};

void TestReplyReport::bodyLines_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("line");
    const QString limit(300, QLatin1Char('x'));
    QTest::newRow("short, as sent") << "Accès refusé"
                                    << "Accès refusé";
    QTest::newRow("exactly at the limit") << limit << limit;
    QTest::newRow("past the limit, cut with an ellipsis") << limit + "yz" << limit + QChar(0x2026);
    QTest::newRow("an error page on one line") << "<html>\r\n<body>\nNot here</body>"
                                               << "<html>  <body> Not here</body>";
}

void TestReplyReport::bodyLines()
{
    QFETCH(QString, body);
    QFETCH(QString, line);
    QCOMPARE(bodyLine(body), line);
    // The reply's first line is the cut body.
    QCOMPARE(replyEvents(200, body, QString(), QString()).first().text, line);
}

void TestReplyReport::classes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("expected");
    const int accepted = int(ReplyClass::Accepted), retry = int(ReplyClass::Retry), hold = int(ReplyClass::Hold),
              refused = int(ReplyClass::Refused);
    QTest::newRow("200") << 200 << accepted;
    QTest::newRow("201") << 201 << accepted;
    QTest::newRow("204") << 204 << accepted;
    QTest::newRow("no answer") << 0 << retry;
    QTest::newRow("408") << 408 << retry;
    QTest::newRow("429") << 429 << retry;
    QTest::newRow("500") << 500 << retry;
    QTest::newRow("503") << 503 << retry;
    QTest::newRow("599") << 599 << retry;
    QTest::newRow("302") << 302 << hold;
    QTest::newRow("401") << 401 << hold;
    QTest::newRow("403") << 403 << hold;
    QTest::newRow("404") << 404 << hold;
    QTest::newRow("407") << 407 << hold;
    QTest::newRow("100") << 100 << hold;
    QTest::newRow("400") << 400 << refused;
    QTest::newRow("409") << 409 << refused;
    QTest::newRow("413") << 413 << refused;
    QTest::newRow("414") << 414 << refused;
    QTest::newRow("415") << 415 << refused;
    QTest::newRow("422") << 422 << refused;
    QTest::newRow("499") << 499 << refused;
}

void TestReplyReport::classes()
{
    QFETCH(int, status);
    QFETCH(int, expected);
    QCOMPARE(int(classifyReply(status)), expected);
}

void TestReplyReport::events_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<QStringList>("expected");

    const QString url = QStringLiteral("http://site/merlox/updateranking.php");
    const QStringList noNetwork {
        "log:Les données n'ont pas été postées. Impossible de sortir sur internet.",
        "log:Erreur réseau: Connection refused", "status:-1",
        "popup:-1|Problème réseau|Impossible de sortir sur internet. Vérifiez que cet ordinateur est connecté à "
        "internet."};

    QTest::newRow("200 with a body, shown first")
        << 200 << "OK"
        << "Unknown error" << QStringList {"log:OK", "status:1", "log:Réponse du site web MERLOX: OK"};
    QTest::newRow("200 without a body") << 200 << ""
                                        << "Unknown error"
                                        << QStringList {"status:1", "log:Réponse du site web MERLOX: OK"};
    QTest::newRow("204 is accepted, with the tick")
        << 204 << ""
        << "Unknown error" << QStringList {"status:1", "log:Réponse du site web MERLOX: 204:Unknown error"};
    QTest::newRow("no answer names the network error") << 0 << ""
                                                       << "Connection refused" << noNetwork;
    QTest::newRow("401 with a body")
        << 401 << "Accès refusé"
        << "x"
        << QStringList {"log:Accès refusé", "status:0", "log:Mauvais identifiants.",
                        "popup:0|Problème identifiants|Vous n'êtes pas autorisés à poster sous cet identifiant ou le "
                        "mot de passe n'est pas valide."};
    QTest::newRow("404 names the URL") << 404 << ""
                                       << "x"
                                       << QStringList {"status:0", "log:Impossible de trouver l'URL " + url,
                                                       "popup:0|Adresse introuvable|" + url};
    QTest::newRow("500 gives the warning sign, no popup")
        << 500 << ""
        << "Error transferring " + url + " - server replied: Internal Server Error"
        << QStringList {"status:0",
                        "log:Réponse du site web MERLOX: 500:Error transferring " + url
                            + " - server replied: Internal Server Error"};
    QTest::newRow("302 gives the warning sign")
        << 302 << ""
        << "Unknown error" << QStringList {"status:0", "log:Réponse du site web MERLOX: 302:Unknown error"};
}

void TestReplyReport::events()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, errorText);
    QFETCH(QStringList, expected);
    QCOMPARE(describe(replyEvents(status, body, QStringLiteral("http://site/merlox/updateranking.php"), errorText)),
             expected);
}

void TestReplyReport::retryDelays_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("retryAfter");
    QTest::addColumn<double>("jitter");
    QTest::addColumn<bool>("noConnection");
    QTest::addColumn<int>("expected");
    QTest::newRow("first wait, no jitter spread") << 1 << -1 << 0.5 << false << 1000;
    QTest::newRow("first wait, shortest") << 1 << -1 << 0.0 << false << 750;
    QTest::newRow("first wait, longest") << 1 << -1 << 1.0 << false << 1250;
    QTest::newRow("doubles") << 3 << -1 << 0.5 << false << 4000;
    QTest::newRow("reaches a minute") << 7 << -1 << 0.5 << false << 60000;
    QTest::newRow("never past a minute") << 40 << -1 << 1.0 << false << 60000;
    QTest::newRow("Retry-After longer than the wait") << 1 << 30 << 0.5 << false << 30000;
    QTest::newRow("Retry-After shorter than the wait") << 5 << 2 << 0.5 << false << 16000;
    QTest::newRow("Retry-After bounded to an hour") << 1 << 86400 << 0.5 << false << 3600000;
    // A line that is down is tried often enough that it is not left idle
    // for long once it is back, still spread.
    QTest::newRow("no connection, first wait") << 1 << -1 << 0.5 << true << 1000;
    QTest::newRow("no connection, stops doubling") << 2 << -1 << 0.5 << true << 2000;
    QTest::newRow("no connection, long outage, shortest") << 40 << -1 << 0.0 << true << 1500;
    QTest::newRow("no connection, long outage, longest") << 40 << -1 << 1.0 << true << 2500;
}

void TestReplyReport::retryDelays()
{
    QFETCH(int, failures);
    QFETCH(int, retryAfter);
    QFETCH(double, jitter);
    QFETCH(bool, noConnection);
    QFETCH(int, expected);
    QCOMPARE(retryDelayMs(failures, retryAfter, jitter, noConnection), expected);
}

QTEST_GUILESS_MAIN(TestReplyReport)
#include "tst_replyreport.moc"
