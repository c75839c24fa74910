#include "delivery/outagereport.h"

#include <QtTest>

namespace {

// What one step of the delivery tells, in short: "back" and "sent <n>" for
// the outage's own lines, "answer" for the answer's lines (a run of them
// counts once), "tick" or "sign" or "cross" for the indicator, "popup".
// The answer's own wording is the reply report's, tested there.
QString summary(const QVector<ReplyEvent> &events)
{
    QStringList tokens;
    for (const ReplyEvent &e : events) {
        QString token;
        switch (e.kind) {
        case ReplyEvent::Line:
            if (e.text == QStringLiteral("Le site web MERLOX répond de nouveau."))
                token = QStringLiteral("back");
            else if (e.text.endsWith(QStringLiteral(" document(s) en attente publié(s).")))
                token = QStringLiteral("sent ") + e.text.section(QLatin1Char(' '), 0, 0);
            else
                token = QStringLiteral("answer");
            break;
        case ReplyEvent::LinkStatus:
            token = e.value == 1 ? QStringLiteral("tick")
                : e.value == 0   ? QStringLiteral("sign")
                                 : QStringLiteral("cross");
            break;
        case ReplyEvent::Popup:
            token = QStringLiteral("popup");
            break;
        }
        if (tokens.isEmpty() || tokens.last() != token || token != QStringLiteral("answer"))
            tokens << token;
    }
    return tokens.join(QLatin1Char(' '));
}

HttpResult answer(int status, const QString &errorText)
{
    HttpResult result;
    result.status = status;
    result.errorText = errorText;
    result.url = QUrl(QStringLiteral("https://merlox.example/updateranking.php"));
    return result;
}

} // namespace

class TestOutageReport : public QObject
{
    Q_OBJECT

private slots:
    void told_data();
    void told();
};

// Each step is what befell one post of any page, or the operator:
// - "fail <status> [reason]": not taken, with the transport's reason for 0;
// - "take", "take failing" (another page still fails), "take empty" (nothing
//   waits any more once it is removed);
// - "account": the operator changed the account and held pages try again;
// - "given up": every failing page's documents were given up.
void TestOutageReport::told_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<bool>("outage");

    QTest::newRow("each kind of failure told once, one popup per outage")
        << QStringList {"fail 0 Connection refused", "fail 0 Connection refused", "fail 503",
                        "fail 0 Operation timed out", "fail 503"}
        << QStringList {"answer cross popup", "", "sign answer", "answer cross", ""} << true;
    QTest::newRow("the popup comes with the first failure that has one")
        << QStringList {"fail 503", "fail 401", "fail 404"}
        << QStringList {"sign answer", "sign answer popup", "sign answer"} << true;
    QTest::newRow("no tick while another page fails; back, then the documents that waited counted")
        << QStringList {"fail 503", "take failing", "take", "take", "take empty"}
        << QStringList {"sign answer", "answer", "back tick answer", "tick answer", "sent 4 tick answer"} << false;
    QTest::newRow("nothing waits when the site is back: both lines at once")
        << QStringList {"fail 0 Connection refused", "take empty"}
        << QStringList {"answer cross popup", "back sent 1 tick answer"} << false;
    QTest::newRow("outside an outage an answer is only itself")
        << QStringList {"take", "take empty"} << QStringList {"tick answer", "tick answer"} << false;
    QTest::newRow("a new outage while the waiting documents go counts afresh")
        << QStringList {"fail 503", "take", "fail 503", "take", "take empty"}
        << QStringList {"sign answer", "back tick answer", "sign answer", "back tick answer", "sent 2 tick answer"}
        << false;
    QTest::newRow("after an account change a failure that persists is told again, popup too")
        << QStringList {"fail 401", "fail 401", "account", "fail 401"}
        << QStringList {"sign answer popup", "", "", "sign answer popup"} << true;
    QTest::newRow("documents given up end the outage without a word; the next failure is a new one")
        << QStringList {"fail 0 Connection refused", "given up", "take", "fail 0 Connection refused"}
        << QStringList {"answer cross popup", "", "tick answer", "answer cross popup"} << true;
}

void TestOutageReport::told()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, told);
    QFETCH(bool, outage);

    OutageReport report;
    QStringList heard;
    for (const QString &step : steps) {
        const QStringList words = step.split(QLatin1Char(' '));
        QVector<ReplyEvent> events;
        if (words[0] == QLatin1String("fail")) {
            const int status = words[1].toInt();
            events = report.notTaken(answer(status, status == 0 ? words.mid(2).join(QLatin1Char(' ')) : "x"));
        } else if (words[0] == QLatin1String("take")) {
            const bool failing = words.value(1) == QLatin1String("failing");
            const bool empty = words.value(1) == QLatin1String("empty");
            events = report.taken(replyEvents(200, QString(), QString(), QString()), failing, empty);
        } else if (step == QLatin1String("account")) {
            report.tellAgain();
        } else if (step == QLatin1String("given up")) {
            report.givenUp();
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
        heard << summary(events);
    }
    QCOMPARE(heard, told);
    QCOMPARE(report.inOutage(), outage);
}

QTEST_GUILESS_MAIN(TestOutageReport)
#include "tst_outagereport.moc"
