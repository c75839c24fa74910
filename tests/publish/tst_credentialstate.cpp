#include "publish/credentialstate.h"

#include <QtTest>

class TestCredentialState : public QObject
{
    Q_OBJECT

private slots:
    void steps_data();
    void steps();
};

// Each step is what the account's shell does or hears:
// - "start" and "start clear:<copy>": the store is asked for its entry, an
//   earlier run's clear copy in the settings or none;
// - "read done:<password>", "read notfound", "read failed": its answer;
// - "move": the clear copy is written into the store;
// - "type:<password>": the operator typed a password;
// - "written": the store answered a typed password's write;
// - "answered": the end of any answer of the store;
// - "wait over": the store did not answer in time;
// - "tell": the delivery is told whether documents wait.
// After each step: "busy" or "idle", "waits" or "goes", "retell" when the
// delivery was told otherwise, and what becomes of a read entry ("keep",
// "move", "take").
void TestCredentialState::steps_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QString>("password");

    QTest::newRow("the kept password: documents wait for it, then go with it")
        << QStringList {"start", "tell", "read done:secret", "tell", "answered"}
        << QStringList {"busy waits retell", "busy waits", "busy goes retell take", "busy goes", "idle goes"}
        << "secret";
    QTest::newRow("nothing kept: documents go once the store says so")
        << QStringList {"start", "tell", "read notfound", "answered"}
        << QStringList {"busy waits retell", "busy waits", "busy goes retell keep", "idle goes retell"} << "";
    QTest::newRow("an earlier run's clear copy stands at once, then moves into the store")
        << QStringList {"start clear:old", "tell", "read notfound", "move", "answered", "answered"}
        << QStringList {"busy goes", "busy goes", "busy goes move", "busy goes", "busy goes", "idle goes"} << "old";
    QTest::newRow("a store that cannot be used keeps the clear copy where it is")
        << QStringList {"start clear:old", "read failed", "answered"}
        << QStringList {"busy goes", "busy goes keep", "idle goes"} << "old";
    QTest::newRow("typed during the start-up read: the read comes too late to count")
        << QStringList {"start", "tell", "type:new", "read done:kept", "answered", "written", "answered"}
        << QStringList {"busy waits retell", "busy waits",       "busy waits",      "busy waits keep",
                        "busy waits",        "busy goes retell", "idle goes retell"}
        << "new";
    QTest::newRow("typed over a clear copy: the copy is not moved")
        << QStringList {"start clear:old", "type:new", "read done:kept", "answered", "written", "answered"}
        << QStringList {"busy goes",         "busy waits retell", "busy waits retell keep",
                        "busy waits retell", "busy goes",         "idle goes"}
        << "new";
    QTest::newRow("typed twice: documents wait for the last write")
        << QStringList {"type:a", "tell", "type:b", "written", "answered", "written", "answered"}
        << QStringList {"busy waits retell", "busy waits",       "busy waits",      "busy waits",
                        "busy waits",        "busy goes retell", "idle goes retell"}
        << "b";
    QTest::newRow("a silent store: documents go, and wait again once it answers")
        << QStringList {"type:a",  "type:b",   "tell", "wait over", "tell",
                        "written", "answered", "tell", "written",   "answered"}
        << QStringList {"busy waits retell", "busy waits retell", "busy waits", "busy goes retell", "busy goes",
                        "busy goes",         "busy waits retell", "busy waits", "busy goes retell", "idle goes retell"}
        << "b";
}

void TestCredentialState::steps()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, seen);
    QFETCH(QString, password);

    CredentialState state;
    QStringList observed;
    for (const QString &step : steps) {
        const QString argument = step.section(QLatin1Char(':'), 1);
        QString verdict;
        if (step == QLatin1String("start") || step.startsWith(QLatin1String("start clear:"))) {
            state.reading(argument);
        } else if (step.startsWith(QLatin1String("read "))) {
            PasswordStore::Result stored;
            if (step.startsWith(QLatin1String("read done:"))) {
                stored.outcome = PasswordStore::Result::Done;
                stored.password = argument;
            } else {
                stored.outcome = step == QLatin1String("read notfound") ? PasswordStore::Result::NotFound
                                                                        : PasswordStore::Result::Failed;
            }
            switch (state.read(stored)) {
            case CredentialState::AfterRead::Keep:
                verdict = QStringLiteral(" keep");
                break;
            case CredentialState::AfterRead::MoveClearCopy:
                verdict = QStringLiteral(" move");
                break;
            case CredentialState::AfterRead::TakeStored:
                verdict = QStringLiteral(" take");
                break;
            }
        } else if (step == QLatin1String("move")) {
            state.movingClearCopy();
        } else if (step.startsWith(QLatin1String("type:"))) {
            state.typed(argument);
        } else if (step == QLatin1String("written")) {
            state.written();
        } else if (step == QLatin1String("answered")) {
            state.answered();
        } else if (step == QLatin1String("wait over")) {
            state.waitOver();
        } else if (step == QLatin1String("tell")) {
            state.tellDelivery();
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
        QStringList now {state.busy() ? QStringLiteral("busy") : QStringLiteral("idle"),
                         state.documentsWait() ? QStringLiteral("waits") : QStringLiteral("goes")};
        if (state.deliveryOutdated())
            now << QStringLiteral("retell");
        observed << now.join(QLatin1Char(' ')) + verdict;
    }
    QCOMPARE(observed, seen);
    QCOMPARE(state.password(), password);
}

QTEST_GUILESS_MAIN(TestCredentialState)
#include "tst_credentialstate.moc"
