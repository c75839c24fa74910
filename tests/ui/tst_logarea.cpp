#include "operatorview.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QWheelEvent>

namespace {

const int LongRun = 100000;

QString numbered(int n)
{
    return QStringLiteral("ligne %1").arg(n, 6, 10, QLatin1Char('0'));
}

// The text after the stamp of a shown line.
QString textOf(const QString &shown)
{
    return shown.mid(LogModel::prefix(QTime()).size());
}

// The row of a line of the long run: its numbered lines first, then those
// that the tests add.
int rowOf(const QString &text)
{
    const QStringList words = text.split(' ');
    return words[0] == QLatin1String("ligne") ? words[1].toInt() : LongRun + words[1].toInt() - 1;
}

} // namespace

// The log area of the operator view: a run's worth of lines, scrolling,
// following the newest line, selecting and copying lines.
class TestLogArea : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void longRunScrolling_data();
    void longRunScrolling();
    void selectionAndCopy_data();
    void selectionAndCopy();
    void linesBeforeTheWindowAreShown();
    void fontKeysStillWorkFromTheLog();

private:
    QQuickItem *view(Ui &ui) const { return ui.item(QStringLiteral("logArea")); }
    void act(Ui &ui, const QString &script);
    void wheel(Ui &ui, int notches);

    // The long run, loaded once for all rows of the scrolling test.
    std::unique_ptr<Ui> longRun;
    int added = 0;
};

void TestLogArea::initTestCase()
{
    qInstallMessageHandler(recordMessage);
    longRun = std::make_unique<Ui>();
    QVERIFY(longRun->load());
    for (int i = 0; i < LongRun; ++i)
        emit longRun->viewController.log(numbered(i));
    QTRY_COMPARE(view(*longRun)->property("count").toInt(), LongRun);
    QTRY_COMPARE(textOf(longRun->shownLogLines().value(longRun->shownLogLines().size() - 1)), numbered(LongRun - 1));
    QCOMPARE(longRun->messages("warning"), QStringList());
}

void TestLogArea::cleanupTestCase()
{
    longRun.reset();
}

// Sends wheel notches over the log area; positive ones scroll towards the
// older lines.
void TestLogArea::wheel(Ui &ui, int notches)
{
    QQuickItem *log = view(ui);
    const QPointF at = log->mapToScene(QPointF(log->width() / 2, log->height() / 2));
    QWheelEvent event(at, ui.window->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(ui.window, &event);
}

// Runs a short script of the operator's actions, separated by ";":
// "wheel N", "key NAME", "click" (on a line in sight), "bar up", "bar top",
// "bar bottom" (drags the scroll bar's handle).
void TestLogArea::act(Ui &ui, const QString &script)
{
    static const QHash<QString, Qt::Key> keys
        = {{"Home", Qt::Key_Home}, {"End", Qt::Key_End}, {"PageUp", Qt::Key_PageUp}, {"Up", Qt::Key_Up}};
    for (const QString &step : script.split(';', Qt::SkipEmptyParts)) {
        const QStringList words = step.simplified().split(' ');
        if (words[0] == QLatin1String("wheel")) {
            wheel(ui, words[1].toInt());
        } else if (words[0] == QLatin1String("key")) {
            QVERIFY2(keys.contains(words[1]), qPrintable(step));
            ui.key(keys[words[1]]);
        } else if (words[0] == QLatin1String("click")) {
            // On a line wholly in sight: of the first one only a pixel may
            // show, its centre above the view, as the font's line height
            // and the scrolled distance fall.
            const QList<QQuickItem *> shown = ui.shownLogItems();
            const qreal top = view(ui)->mapToScene(QPointF(0, 0)).y();
            auto whole = std::find_if(shown.begin(), shown.end(),
                                      [top](QQuickItem *line) { return line->mapToScene(QPointF(0, 0)).y() >= top; });
            ui.click(whole != shown.end() ? *whole : shown.first());
            QTRY_VERIFY(view(ui)->hasActiveFocus());
        } else if (words[0] == QLatin1String("bar")) {
            QQuickItem *bar = ui.item(QStringLiteral("logBar"));
            auto *handle = bar->property("contentItem").value<QQuickItem *>();
            const QPoint from = ui.centre(handle);
            const QPoint barTop = bar->mapToScene(QPointF(bar->width() / 2, 0)).toPoint();
            const int to = words[1] == QLatin1String("top") ? barTop.y() - 40
                : words[1] == QLatin1String("bottom")       ? barTop.y() + int(bar->height()) + 10
                                                            : from.y() - int(bar->height() / 3);
            QTest::mousePress(ui.window, Qt::LeftButton, Qt::NoModifier, from);
            QTRY_VERIFY(bar->property("pressed").toBool());
            for (int i = 1; i <= 4; ++i)
                QTest::mouseMove(ui.window, QPoint(from.x(), from.y() + (to - from.y()) * i / 4));
            QTest::mouseRelease(ui.window, Qt::LeftButton, Qt::NoModifier, QPoint(from.x(), to));
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
}

void TestLogArea::longRunScrolling_data()
{
    QTest::addColumn<QString>("actions");
    QTest::addColumn<bool>("follows");
    QTest::addColumn<QString>("firstShown"); // empty: any

    QTest::newRow("at the end, new lines are followed") << "" << true << "";
    QTest::newRow("wheel up: the view stays") << "wheel 3" << false << "";
    QTest::newRow("Page Up: the view stays") << "click; key PageUp" << false << "";
    QTest::newRow("arrow up: the view stays") << "click; key Up" << false << "";
    QTest::newRow("scroll bar dragged up: the view stays") << "bar up" << false << "";
    QTest::newRow("scroll bar to the top: the first line") << "bar top" << false << numbered(0);
    QTest::newRow("Home: the first line") << "click; key Home" << false << numbered(0);
    QTest::newRow("wheel back down to the end: followed again") << "wheel 3; wheel -1000" << true << "";
    QTest::newRow("End after scrolling up: followed again") << "wheel 3; click; key End" << true << "";
    QTest::newRow("scroll bar back to the bottom: followed again") << "bar top; bar bottom" << true << "";
}

void TestLogArea::longRunScrolling()
{
    QFETCH(QString, actions);
    QFETCH(bool, follows);
    QFETCH(QString, firstShown);

    Ui &ui = *longRun;
    QQuickItem *log = view(ui);
    // Every row starts at the end, following.
    log->forceActiveFocus();
    ui.key(Qt::Key_End);
    const QString newest = ui.logModel.line(ui.logModel.count() - 1);
    QTRY_COMPARE(ui.shownLogLines().value(ui.shownLogLines().size() - 1), newest);
    QVERIFY(log->property("following").toBool());

    act(ui, actions);
    if (QTest::currentTestFailed())
        return;
    const QStringList seen = ui.shownLogLines();
    QVERIFY(!seen.isEmpty());
    if (!firstShown.isEmpty())
        QCOMPARE(textOf(seen.first()), firstShown);
    // What is in sight is consecutive lines of the run.
    const int first = rowOf(textOf(seen.first()));
    for (int i = 0; i < seen.size(); ++i)
        QCOMPARE(seen[i], ui.logModel.line(first + i));

    QSignalSpy batches(&ui.logModel, &LogModel::linesAdded);
    for (int i = 0; i < 5; ++i)
        emit ui.viewController.log(QStringLiteral("nouvelle %1").arg(++added));
    QVERIFY(batches.wait());
    QCOMPARE(log->property("count").toInt(), ui.logModel.count());
    if (follows) {
        QTRY_COMPARE(textOf(ui.shownLogLines().value(ui.shownLogLines().size() - 1)),
                     QStringLiteral("nouvelle %1").arg(added));
    } else {
        QMetaObject::invokeMethod(log, "forceLayout");
        QCOMPARE(ui.shownLogLines(), seen);
    }
    QCOMPARE(log->property("following").toBool(), follows);
}

void TestLogArea::selectionAndCopy_data()
{
    QTest::addColumn<QString>("gestures");
    QTest::addColumn<int>("first"); // -1: nothing selected
    QTest::addColumn<int>("last");

    QTest::newRow("click selects one line") << "click 2" << 2 << 2;
    QTest::newRow("drag down") << "press 1; move 2; move 4; release 4" << 1 << 4;
    QTest::newRow("drag up") << "press 4; move 3; move 1; release 1" << 1 << 4;
    QTest::newRow("drag past the last line ends on it") << "press 2; move below; release below" << 2 << 5;
    QTest::newRow("shift-click extends") << "click 1; shift 3" << 1 << 3;
    QTest::newRow("shift-click extends upwards") << "click 3; shift 0" << 0 << 3;
    QTest::newRow("a new click starts anew") << "click 1; shift 3; click 4" << 4 << 4;
    QTest::newRow("Shift+Down extends") << "click 1; shift+down; shift+down" << 1 << 3;
    QTest::newRow("Shift+Up extends upwards") << "click 3; shift+up" << 2 << 3;
    QTest::newRow("Shift+Down stops at the last line") << "click 4; shift+down; shift+down" << 4 << 5;
    QTest::newRow("Ctrl+A selects every line") << "click 2; ctrl+a" << 0 << 5;
    QTest::newRow("click below the lines clears") << "click 1; click below" << -1 << -1;
    QTest::newRow("Escape clears") << "click 1; shift 2; escape" << -1 << -1;
}

void TestLogArea::selectionAndCopy()
{
    QFETCH(QString, gestures);
    QFETCH(int, first);
    QFETCH(int, last);

    Ui ui;
    QVERIFY(ui.load());
    // Room for every line and free space below them.
    ui.window->resize(650, 900);
    QStringList logged;
    for (int i = 0; i < 6; ++i) {
        logged << (i == 3 ? QStringLiteral("Réponse du site web MERLOX: OK") : numbered(i));
        emit ui.viewController.log(logged.last());
    }
    QTRY_COMPARE(ui.shownLogItems().size(), 6);
    const QList<QQuickItem *> lines = ui.shownLogItems();
    QQuickItem *log = view(ui);
    const QPoint below = log->mapToScene(QPointF(log->width() / 3, log->height() - 5)).toPoint();
    QVERIFY(lines.last()->mapToScene(QPointF(0, lines.last()->height())).y() < below.y());

    for (const QString &gesture : gestures.split(';')) {
        const QStringList words = gesture.simplified().split(' ');
        const QString &what = words[0];
        const QPoint at = words.value(1) == QLatin1String("below") ? below
            : words.size() > 1                                     ? ui.centre(lines[words[1].toInt()])
                                                                   : QPoint();
        if (what == QLatin1String("click"))
            QTest::mouseClick(ui.window, Qt::LeftButton, Qt::NoModifier, at);
        else if (what == QLatin1String("shift"))
            QTest::mouseClick(ui.window, Qt::LeftButton, Qt::ShiftModifier, at);
        else if (what == QLatin1String("press"))
            QTest::mousePress(ui.window, Qt::LeftButton, Qt::NoModifier, at);
        else if (what == QLatin1String("move"))
            QTest::mouseMove(ui.window, at);
        else if (what == QLatin1String("release"))
            QTest::mouseRelease(ui.window, Qt::LeftButton, Qt::NoModifier, at);
        else if (what == QLatin1String("ctrl+a"))
            ui.key(Qt::Key_A, Qt::ControlModifier);
        else if (what == QLatin1String("shift+down"))
            ui.key(Qt::Key_Down, Qt::ShiftModifier);
        else if (what == QLatin1String("shift+up"))
            ui.key(Qt::Key_Up, Qt::ShiftModifier);
        else if (what == QLatin1String("escape"))
            ui.key(Qt::Key_Escape);
        else
            QFAIL(qPrintable("unknown gesture " + gesture));
    }

    // The selected lines are highlighted, the others not.
    for (int row = 0; row < lines.size(); ++row) {
        const bool selected = first >= 0 && row >= first && row <= last;
        auto *background = lines[row]->property("background").value<QQuickItem *>();
        QVERIFY2(background && background->isVisible() == selected, qPrintable(QString::number(row)));
    }

    // Ctrl+C puts exactly the selected lines, stamped, on the clipboard.
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("avant"));
    ui.key(Qt::Key_C, Qt::ControlModifier);
    QStringList expected;
    for (int row = first; first >= 0 && row <= last; ++row) {
        expected << lines[row]->property("text").toString();
        QCOMPARE(textOf(expected.last()), logged[row]);
    }
    QCOMPARE(clipboard->text(), first >= 0 ? expected.join('\n') : QStringLiteral("avant"));
    // Copying is no key press for the view.
    QCOMPARE(ui.messages("debug").filter(QStringLiteral("Key pressed%1").arg(Qt::Key_C)), QStringList());
}

void TestLogArea::linesBeforeTheWindowAreShown()
{
    Ui ui;
    emit ui.viewController.log(QStringLiteral("Trousseau indisponible"));
    emit ui.viewController.log(QStringLiteral("Connecting to 127.0.0.1:5000"));
    QVERIFY(ui.load());
    QTRY_COMPARE(ui.shownLogLines().size(), 2);
    QCOMPARE(textOf(ui.shownLogLines()[0]), QStringLiteral("Trousseau indisponible"));
    QCOMPARE(textOf(ui.shownLogLines()[1]), QStringLiteral("Connecting to 127.0.0.1:5000"));
}

void TestLogArea::fontKeysStillWorkFromTheLog()
{
    Ui ui;
    QVERIFY(ui.load());
    emit ui.viewController.log(numbered(0));
    QTRY_COMPARE(ui.shownLogItems().size(), 1);
    ui.click(ui.shownLogItems().first());
    QTRY_VERIFY(view(ui)->hasActiveFocus());
    ui.key(Qt::Key_Plus, Qt::ControlModifier);
    QCOMPARE(ui.byId("app")->property("fontSize").toInt(), 19);
    QCOMPARE(ui.shownLogItems().first()->property("font").value<QFont>().pixelSize(), int(0.8 * 19));
}

QTEST_MAIN(TestLogArea)
#include "tst_logarea.moc"
