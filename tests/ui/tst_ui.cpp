#include "operatorview.h"

#include <QScreen>

class TestOperatorView : public QObject
{
    Q_OBJECT

public slots:
    void openUrl(const QUrl &url) { openedUrls << url; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void loadsWithoutWarnings();
    void lockRule_data();
    void lockRule();
    void lockFollowsTheKeptPasswordArrivingLate_data();
    void lockFollowsTheKeptPasswordArrivingLate();
    void lockOpensALockedAccount();
    void editingProtocol_data();
    void editingProtocol();
    void buttonsCallThePublisher_data();
    void buttonsCallThePublisher();
    void startTimeChangesAreWrittenBack();
    void serverFoundRule_data();
    void serverFoundRule();
    void operatorSwitchSendsOneRequestPerChange();
    void linkReportsMoveOnlyTheIndicator();
    void switchLeftOnStartsOnAndCanBeTurnedOff();
    void publicationIndicator_data();
    void publicationIndicator();
    void waitingDocuments_data();
    void waitingDocuments();
    void logLines();
    void fontSizeKeys_data();
    void fontSizeKeys();
    void pdfButtonOpensTheUploadPage();
    void popupIcon_data();
    void popupIcon();
    void popupRequestsReplaceInPlace();
    void popupClosesOnEscapeOnly();
    void dialogsFollowTheWindowSize();
    void calendarStoresTheClickedDate();
    void calendarEscapeStoresNothing();
    void raisedSurfacesAreDrawn_data();
    void raisedSurfacesAreDrawn();
    void pressedControlsShowTheirRipple_data();
    void pressedControlsShowTheirRipple();

private:
    std::unique_ptr<Ui> ui;
    QList<QUrl> openedUrls;
};

void TestOperatorView::initTestCase()
{
    qInstallMessageHandler(recordMessage);
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
}

void TestOperatorView::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

void TestOperatorView::init()
{
    ui = std::make_unique<Ui>();
    openedUrls.clear();
}

void TestOperatorView::cleanup()
{
    ui.reset();
}

void TestOperatorView::loadsWithoutWarnings()
{
    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, storedPassword);
    QVERIFY(ui->load());
    QCOMPARE(ui->messages("warning"), QStringList());
    // The window opens at its smallest size, and there every control is in
    // sight, none cut off by the window's edge.
    QCOMPARE(ui->window->size(), ui->window->minimumSize());
    const QRectF inside(QPointF(0, 0), ui->window->size());
    for (const QString &id :
         {"eventName", "dateButton", "timeBox", "publishButton", "hideButton", "lock", "url", "userId", "password",
          "merloxlinkImage", "cloudlinkImage", "connectButton", "pdfButton", "logArea"}) {
        QQuickItem *control = ui->item(id);
        QVERIFY2(control && control->isVisible() && control->width() > 0 && control->height() > 0, qPrintable(id));
        const QRectF at(control->mapToScene(QPointF(0, 0)), control->size());
        QVERIFY2(
            inside.contains(at),
            qPrintable(
                QStringLiteral("%1 at %2,%3 %4x%5").arg(id).arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())));
    }
    // Loading shows the stored values and calls no setter.
    QCOMPARE(ui->calls(), QStringList());
    QCOMPARE(ui->byId("eventName")->property("text").toString(), storedName);
    QCOMPARE(ui->byId("timeBox")->property("currentText").toString(), QStringLiteral("09h00"));
    QCOMPARE(ui->byId("merloxlinkImage")->property("source").toUrl(), QUrl("qrc:/images/cross.png"));
    QCOMPARE(ui->byId("connectButton")->property("checked").toBool(), false);
    QCOMPARE(ui->byId("logArea")->property("count").toInt(), 0);
}

void TestOperatorView::lockRule_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("editable");

    QTest::newRow("first start, empty account") << ""
                                                << ""
                                                << "" << true;
    QTest::newRow("complete account") << storedUrl << storedUser << storedPassword << false;
    QTest::newRow("no password") << storedUrl << storedUser << "" << true;
    QTest::newRow("no user id") << storedUrl << "" << storedPassword << true;
    QTest::newRow("no url") << "" << storedUser << storedPassword << true;
}

void TestOperatorView::lockRule()
{
    QFETCH(QString, url);
    QFETCH(QString, userId);
    QFETCH(QString, password);
    QFETCH(bool, editable);

    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, url, userId, password);
    QVERIFY(ui->load());
    QCOMPARE(ui->byId("lock")->property("checked").toBool(), editable);
    for (const char *field : {"url", "userId", "password"})
        QVERIFY2(ui->byId(field)->property("enabled").toBool() == editable, field);
    // The lock guards the account only.
    QVERIFY(ui->byId("eventName")->property("enabled").toBool());
    QVERIFY(ui->byId("publishButton")->property("enabled").toBool());
    QVERIFY(ui->byId("pdfButton")->property("enabled").toBool());
}

void TestOperatorView::lockFollowsTheKeptPasswordArrivingLate_data()
{
    QTest::addColumn<QString>("before"); // what the operator did first: "" or "switch"
    QTest::addColumn<bool>("editable");
    QTest::newRow("nothing touched: the complete account locks") << "" << false;
    QTest::newRow("the operator moved the switch: it stays") << "switch" << true;
}

void TestOperatorView::lockFollowsTheKeptPasswordArrivingLate()
{
    QFETCH(QString, before);
    QFETCH(bool, editable);

    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, QString());
    QVERIFY(ui->load());
    QObject *lock = ui->byId("lock");
    QCOMPARE(lock->property("checked").toBool(), true);
    if (before == QLatin1String("switch")) {
        ui->click(ui->item("lock")); // off
        ui->click(ui->item("lock")); // on again: the operator's choice now
    }
    ui->cloud.passwordFromStore(storedPassword);
    QCOMPARE(lock->property("checked").toBool(), editable);
    QCOMPARE(ui->byId("password")->property("text").toString(), storedPassword);
}

void TestOperatorView::lockOpensALockedAccount()
{
    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, storedPassword);
    QVERIFY(ui->load());
    QObject *password = ui->byId("password");
    QVERIFY(!password->property("enabled").toBool());

    ui->click(ui->item("lock"));
    QVERIFY(password->property("enabled").toBool());
    QCOMPARE(password->property("text").toString(), storedPassword);
    QVERIFY(password->property("displayText").toString() != storedPassword);

    ui->click(ui->item("lock"));
    QVERIFY(!password->property("enabled").toBool());
    QCOMPARE(ui->calls(), QStringList());
}

void TestOperatorView::editingProtocol_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("setter");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("finish");
    QTest::addColumn<QString>("expected");

    const struct
    {
        const char *field;
        const char *setter;
        QString stored;
    } fields[] = {
        {"eventName", "setEventName", storedName},
        {"url", "setUrl", storedUrl},
        {"userId", "setUserId", storedUser},
        {"password", "setPassword", storedPassword},
    };
    for (const auto &f : fields) {
        QTest::addRow("%s, Return keeps the typed text", f.field) << f.field << f.setter << f.stored << "return"
                                                                  << "Typé 2";
        QTest::addRow("%s, Escape restores the stored value", f.field)
            << f.field << f.setter << f.stored << "escape" << f.stored;
        QTest::addRow("%s, click elsewhere keeps the typed text", f.field) << f.field << f.setter << f.stored << "click"
                                                                           << "Typé 2";
    }
}

void TestOperatorView::editingProtocol()
{
    QFETCH(QString, field);
    QFETCH(QString, setter);
    QFETCH(QString, stored);
    QFETCH(QString, finish);
    QFETCH(QString, expected);

    // An account without event name keeps the lock open.
    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, storedPassword);
    QVERIFY(ui->load());
    if (field != QLatin1String("eventName"))
        ui->click(ui->item("lock"));
    QQuickItem *input = ui->item(field);
    QVERIFY(input->isEnabled());

    ui->click(input);
    QTRY_VERIFY(input->hasActiveFocus());
    QSignalSpy accepted(input, SIGNAL(accepted()));
    ui->key(Qt::Key_A, Qt::ControlModifier);
    ui->type(QStringLiteral("Typé 2"));
    QCOMPARE(input->property("text").toString(), QStringLiteral("Typé 2"));
    QCOMPARE(ui->calls(), QStringList());

    if (finish == QLatin1String("return"))
        ui->key(Qt::Key_Return);
    else if (finish == QLatin1String("escape"))
        ui->key(Qt::Key_Escape);
    else
        ui->clickAt(ui->background());

    QVERIFY(!input->hasActiveFocus());
    QCOMPARE(input->property("text").toString(), expected);
    QCOMPARE(ui->calls(), QStringList({setter + ':' + expected}));
    // Return is taken by the view, the field never sees it.
    QCOMPARE(accepted.count(), 0);

    // A second visit without typing calls the setter again.
    ui->click(input);
    QTRY_VERIFY(input->hasActiveFocus());
    ui->key(Qt::Key_Enter);
    QCOMPARE(ui->calls(), QStringList({setter + ':' + expected, setter + ':' + expected}));
}

void TestOperatorView::buttonsCallThePublisher_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("locked");
    QTest::newRow("publish") << "publishButton"
                             << "publish" << false;
    QTest::newRow("hide") << "hideButton"
                          << "hide" << false;
    QTest::newRow("publish, account locked") << "publishButton"
                                             << "publish" << true;
    QTest::newRow("hide, account locked") << "hideButton"
                                          << "hide" << true;
}

void TestOperatorView::buttonsCallThePublisher()
{
    QFETCH(QString, button);
    QFETCH(QString, call);
    QFETCH(bool, locked);

    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, locked ? storedPassword : QString());
    QVERIFY(ui->load());
    QCOMPARE(ui->byId("lock")->property("checked").toBool(), !locked);
    ui->click(ui->item(button));
    QCOMPARE(ui->calls(), QStringList({call}));
}

void TestOperatorView::startTimeChangesAreWrittenBack()
{
    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, storedPassword);
    QVERIFY(ui->load());
    QQuickItem *timeBox = ui->item("timeBox");
    ui->click(timeBox);
    // The list opens; Down and Return pick the next start time.
    QTRY_VERIFY(ui->byId("timeBox")->property("popup").value<QObject *>()->property("opened").toBool());
    ui->key(Qt::Key_Down);
    ui->key(Qt::Key_Return);
    QTRY_COMPARE(timeBox->property("currentText").toString(), QStringLiteral("09h15"));
    QCOMPARE(ui->calls(), QStringList({"setTimeChooserIndex:13"}));
}

void TestOperatorView::serverFoundRule_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("status");

    QTest::newRow("host and port") << "10.0.0.5" << 5000 << true << "MERLOX: 10.0.0.5:5000";
    QTest::newRow("port 0") << "10.0.0.5" << 0 << false << "MERLOX non détecté";
    QTest::newRow("empty host") << "" << 5000 << false << "MERLOX non détecté";
}

void TestOperatorView::serverFoundRule()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, found);
    QFETCH(QString, status);

    QVERIFY(ui->load());
    QQuickItem *visualStatus = ui->item("visualStatus");
    QVERIFY(ui->textsUnder(visualStatus).contains("MERLOX non détecté"));
    QVERIFY(!ui->byId("connectButton")->property("enabled").toBool());

    ui->viewController.onServerAddressChanged(host, port);
    QVERIFY2(ui->textsUnder(visualStatus).contains(status), qPrintable(ui->textsUnder(visualStatus).join('|')));
    QCOMPARE(visualStatus->property("merloxDiscovered").toBool(), found);
    QCOMPARE(ui->byId("connectButton")->property("enabled").toBool(), found);
    QCOMPARE(ui->byId("merloxImage")->property("source").toUrl(),
             QUrl(found ? "qrc:/images/merlox.png" : "qrc:/images/merlox-disabled.png"));
}

void TestOperatorView::operatorSwitchSendsOneRequestPerChange()
{
    QVERIFY(ui->load());
    ui->viewController.onServerAddressChanged(QStringLiteral("127.0.0.1"), 5000);
    QSignalSpy connects(&ui->viewController, &ViewController::connectToServer);
    QSignalSpy disconnects(&ui->viewController, &ViewController::disconnectFromServer);
    QQuickItem *connectButton = ui->item("connectButton");

    ui->click(connectButton);
    QCOMPARE(connects.count(), 1);
    QCOMPARE(disconnects.count(), 0);
    QCOMPARE(connectButton->property("checked").toBool(), true);
    // Only the link's report shows the link as up.
    QCOMPARE(ui->byId("merloxlinkImage")->property("source").toUrl(), QUrl("qrc:/images/cross.png"));

    ui->click(connectButton);
    QCOMPARE(connects.count(), 1);
    QCOMPARE(disconnects.count(), 1);
}

void TestOperatorView::linkReportsMoveOnlyTheIndicator()
{
    // The switch is the operator's wish: the link keeps itself up while it
    // is on, and the indicator shows how the link really is.
    QVERIFY(ui->load());
    ui->viewController.onServerAddressChanged(QStringLiteral("127.0.0.1"), 5000);
    QSignalSpy connects(&ui->viewController, &ViewController::connectToServer);
    QSignalSpy disconnects(&ui->viewController, &ViewController::disconnectFromServer);
    QQuickItem *connectButton = ui->item("connectButton");
    QObject *indicator = ui->byId("merloxlinkImage");

    ui->click(connectButton);
    emit ui->viewController.connected();
    QCOMPARE(indicator->property("source").toUrl(), QUrl("qrc:/images/tick.png"));

    // The link dropped: the switch stays on and asks nothing.
    emit ui->viewController.disconnected();
    QCOMPARE(connectButton->property("checked").toBool(), true);
    QCOMPARE(indicator->property("source").toUrl(), QUrl("qrc:/images/cross.png"));
    emit ui->viewController.connected();
    QCOMPARE(indicator->property("source").toUrl(), QUrl("qrc:/images/tick.png"));

    // Connected just as the operator turned the switch off: it stays off.
    ui->click(connectButton);
    emit ui->viewController.connected();
    QCOMPARE(connectButton->property("checked").toBool(), false);
    QCOMPARE(connects.count(), 1);
    QCOMPARE(disconnects.count(), 1);
}

void TestOperatorView::switchLeftOnStartsOnAndCanBeTurnedOff()
{
    // As start-up finds it when the last run ended with the switch on,
    // before any announcement.
    QSignalSpy connects(&ui->viewController, &ViewController::connectToServer);
    ui->viewController.setLinkWanted(true);
    QVERIFY(ui->load());
    QQuickItem *connectButton = ui->item("connectButton");
    QCOMPARE(connectButton->property("checked").toBool(), true);
    QCOMPARE(ui->byId("merloxlinkImage")->property("source").toUrl(), QUrl("qrc:/images/cross.png"));
    QCOMPARE(connects.count(), 1); // from start-up's request, none from the window

    QSignalSpy disconnects(&ui->viewController, &ViewController::disconnectFromServer);
    QVERIFY(connectButton->property("enabled").toBool());
    ui->click(connectButton);
    QCOMPARE(connectButton->property("checked").toBool(), false);
    QCOMPARE(disconnects.count(), 1);
    // Off and no server found: nothing to connect to.
    QVERIFY(!connectButton->property("enabled").toBool());
}

void TestOperatorView::publicationIndicator_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("picture");
    QTest::newRow("-1 error") << -1 << "qrc:/images/cross.png";
    QTest::newRow("0 warning") << 0 << "qrc:/images/warning.png";
    QTest::newRow("1 success") << 1 << "qrc:/images/tick.png";
    QTest::newRow("2 unknown") << 2 << "qrc:/images/cross.png";
}

void TestOperatorView::publicationIndicator()
{
    QFETCH(int, status);
    QFETCH(QString, picture);

    QVERIFY(ui->load());
    QObject *indicator = ui->byId("cloudlinkImage");
    QCOMPARE(indicator->property("source").toUrl(), QUrl("qrc:/images/cross.png"));
    ui->cloud.changeLinkStatus(1);
    ui->cloud.changeLinkStatus(status);
    QCOMPARE(indicator->property("source").toUrl(), QUrl(picture));
    QCOMPARE(indicator->property("status").toInt(), 1); // the picture exists in the bundle
}

void TestOperatorView::waitingDocuments_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<QString>("text"); // empty: not shown
    QTest::newRow("site unreachable, many waiting") << -1 << 42 << "42 documents en attente";
    QTest::newRow("site refusing, one waiting") << 0 << 1 << "1 document en attente";
    QTest::newRow("nothing waiting") << -1 << 0 << "";
    QTest::newRow("delivering, the queue passing by") << 1 << 3 << "";
}

void TestOperatorView::waitingDocuments()
{
    QFETCH(int, status);
    QFETCH(int, waiting);
    QFETCH(QString, text);

    QVERIFY(ui->load());
    ui->cloud.changeLinkStatus(status);
    ui->cloud.changeWaitingCount(waiting);
    QObject *label = ui->byId("waitingLabel");
    QCOMPARE(label->property("visible").toBool(), !text.isEmpty());
    if (!text.isEmpty())
        QCOMPARE(label->property("text").toString(), text);
}

void TestOperatorView::logLines()
{
    QVERIFY(ui->load());
    const QTime before = QTime::currentTime();
    emit ui->viewController.log(QStringLiteral("Connecté à MERLOX"));
    emit ui->viewController.log(QStringLiteral("Classement publié"));
    const QTime after = QTime::currentTime();

    QTRY_COMPARE(ui->shownLogLines().size(), 2);
    const QStringList lines = ui->shownLogLines();
    const QRegularExpression shape(QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d): (.*)$"));
    const QStringList texts = {QStringLiteral("Connecté à MERLOX"), QStringLiteral("Classement publié")};
    for (int i = 0; i < 2; ++i) {
        const QRegularExpressionMatch m = shape.match(lines[i]);
        QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
        QCOMPARE(m.captured(2), texts[i]);
        const QTime at = QTime::fromString(m.captured(1), QStringLiteral("hh:mm:ss:zzz"));
        QVERIFY2(at >= before && at <= after, qPrintable(m.captured(1)));
    }
}

void TestOperatorView::fontSizeKeys_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<bool>("ctrl");
    QTest::addColumn<int>("size");

    QTest::newRow("Ctrl+Plus twice") << QList<int> {Qt::Key_Plus, Qt::Key_Plus} << true << 20;
    QTest::newRow("Ctrl+Minus") << QList<int> {Qt::Key_Minus} << true << 17;
    QTest::newRow("Plus without Ctrl") << QList<int> {Qt::Key_Plus} << false << 18;
    QTest::newRow("another key with Ctrl") << QList<int> {Qt::Key_Q} << true << 18;
}

void TestOperatorView::fontSizeKeys()
{
    QFETCH(QList<int>, keys);
    QFETCH(bool, ctrl);
    QFETCH(int, size);

    QVERIFY(ui->load());
    emit ui->viewController.log(QStringLiteral("Connecté à MERLOX"));
    auto pixels = [this](const char *id) { return ui->byId(id)->property("font").value<QFont>().pixelSize(); };
    const int dateButtonSize = pixels("dateButton");
    for (int key : keys)
        ui->key(Qt::Key(key), ctrl ? Qt::ControlModifier : Qt::NoModifier);

    // Ctrl itself is a key press that reaches the view too.
    QStringList pressed;
    for (int key : keys) {
        if (ctrl)
            pressed << QStringLiteral("Key pressed%1").arg(Qt::Key_Control);
        pressed << QStringLiteral("Key pressed%1").arg(key);
    }
    QCOMPARE(withPrefix(ui->messages("debug"), QString()).filter("Key pressed"), pressed);

    QCOMPARE(ui->byId("app")->property("fontSize").toInt(), size);
    QCOMPARE(pixels("eventName"), size);
    QCOMPARE(pixels("userLabel"), size);
    QCOMPARE(pixels("connectButton"), size);
    QTRY_COMPARE(ui->shownLogItems().size(), 1);
    QCOMPARE(ui->shownLogItems().first()->property("font").value<QFont>().pixelSize(), int(0.8 * size));
    QCOMPARE(pixels("pdfButton"), int(0.8 * size));
    for (QQuickItem *caption : ui->item("visualStatus")->childItems())
        if (caption->metaObject()->indexOfProperty("text") >= 0
            && qmlContext(caption)->nameForObject(caption).isEmpty())
            QCOMPARE(caption->property("font").value<QFont>().pixelSize(), int(0.7 * size));
    // The gap above the log follows too; the date button keeps the style's size.
    QQuickItem *log = ui->item("logArea");
    QQuickItem *status = ui->item("visualStatus");
    QCOMPARE(qRound(log->y() - (status->y() + status->height())), 3 * size);
    QCOMPARE(pixels("dateButton"), dateButtonSize);
}

void TestOperatorView::pdfButtonOpensTheUploadPage()
{
    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, QString(), QString());
    QVERIFY(ui->load());

    // Typed, not finished: the fields are read as they stand.
    ui->click(ui->item("userId"));
    ui->type(QStringLiteral("a&b =é"));
    ui->click(ui->item("password"));
    ui->type(QStringLiteral("p+w#d%"));
    const int before = ui->events.size();
    ui->click(ui->item("pdfButton"));

    QCOMPARE(openedUrls.size(), 1);
    QCOMPARE(
        openedUrls.first().toString(QUrl::FullyEncoded),
        QStringLiteral("https://results.example/merlox/uploadpdf.php?username=a%26b+%3D%C3%A9&password=p%2Bw%23d%25"));
    // The click finished the password's editing (focus moved), nothing else
    // was written and the password appears in no log line.
    for (const QString &e : ui->events.mid(before))
        QVERIFY2(!e.contains(QLatin1String("p+w#d%")) || e.startsWith(QLatin1String("setPassword:")), qPrintable(e));
}

void TestOperatorView::popupIcon_data()
{
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("picture");
    QTest::newRow("-1 error") << -1 << "qrc:/images/cross.png";
    QTest::newRow("0 warning") << 0 << "qrc:/images/warning.png";
    QTest::newRow("1 success") << 1 << "qrc:/images/tick.png";
    QTest::newRow("2 shows the tick") << 2 << "qrc:/images/tick.png";
    QTest::newRow("-2 shows the tick") << -2 << "qrc:/images/tick.png";
}

void TestOperatorView::popupIcon()
{
    QFETCH(int, icon);
    QFETCH(QString, picture);

    QVERIFY(ui->load());
    QObject *box = ui->byId("popupBox");
    QVERIFY(!box->property("visible").toBool());
    emit ui->viewController.logError(icon, QStringLiteral("Titre"), QStringLiteral("Un texte"));
    QTRY_VERIFY(box->property("opened").toBool());
    QCOMPARE(ui->byId("iconImage")->property("source").toUrl(), QUrl(picture));
    QCOMPARE(ui->byId("headingLabel")->property("text").toString(), QStringLiteral("Titre"));
    QCOMPARE(ui->byId("contentLabel")->property("text").toString(), QStringLiteral("Un texte"));
    QCOMPARE(ui->byId("headingLabel")->property("font").value<QFont>().bold(), true);
}

void TestOperatorView::popupRequestsReplaceInPlace()
{
    QVERIFY(ui->load());
    QObject *box = ui->byId("popupBox");
    QSignalSpy closed(box, SIGNAL(closed()));
    emit ui->viewController.logError(-1, QStringLiteral("Erreur de connexion"), QStringLiteral("Premier"));
    emit ui->viewController.logError(0, QStringLiteral("Déconnecté"), QStringLiteral("Second"));
    QTRY_VERIFY(box->property("opened").toBool());
    QCOMPARE(ui->byId("headingLabel")->property("text").toString(), QStringLiteral("Déconnecté"));
    QCOMPARE(ui->byId("contentLabel")->property("text").toString(), QStringLiteral("Second"));
    QCOMPARE(ui->byId("iconImage")->property("source").toUrl(), QUrl("qrc:/images/warning.png"));

    // One OK acknowledges both.
    QQuickItem *ok = nullptr;
    QList<QQuickItem *> items = {ui->item("dialogButtonBox")};
    while (!items.isEmpty() && !ok) {
        QQuickItem *i = items.takeFirst();
        if (i->inherits("QQuickAbstractButton"))
            ok = i;
        items << i->childItems();
    }
    QVERIFY(ok);
    QCOMPARE(ok->property("text").toString(), QStringLiteral("OK"));
    ui->click(ok);
    QTRY_COMPARE(closed.count(), 1);
    QVERIFY(!box->property("visible").toBool());
    // The last request stays in the box until the next one.
    QCOMPARE(ui->byId("contentLabel")->property("text").toString(), QStringLiteral("Second"));
}

void TestOperatorView::popupClosesOnEscapeOnly()
{
    QVERIFY(ui->load());
    QObject *box = ui->byId("popupBox");
    emit ui->viewController.logError(1, QStringLiteral("Publié"), QStringLiteral("L'évènement est visible."));
    QTRY_VERIFY(box->property("opened").toBool());

    // Outside the box, on the publish button: neither closes nor publishes.
    ui->clickAt(QPoint(20, 10));
    ui->click(ui->item("publishButton"));
    QVERIFY(box->property("opened").toBool());
    QCOMPARE(ui->calls(), QStringList());

    ui->key(Qt::Key_Escape);
    QTRY_VERIFY(!box->property("visible").toBool());
}

void TestOperatorView::dialogsFollowTheWindowSize()
{
    QVERIFY(ui->load());
    ui->window->resize(900, 700);
    QTRY_COMPARE(ui->window->contentItem()->width(), 900.0);

    emit ui->viewController.logError(0, QStringLiteral("Titre"), QStringLiteral("Texte"));
    QObject *box = ui->byId("popupBox");
    QTRY_VERIFY(box->property("opened").toBool());
    QCOMPARE(box->property("width").toReal(), 900.0);
    QCOMPARE(box->property("contentHeight").toReal(), 350.0);
    ui->key(Qt::Key_Escape);
    QTRY_VERIFY(!box->property("visible").toBool());

    ui->click(ui->item("dateButton"));
    QObject *dialog = ui->byId("calendarDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("width").toReal(), 900.0);
}

void TestOperatorView::calendarStoresTheClickedDate()
{
    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, storedPassword);
    QVERIFY(ui->load());
    QObject *label = ui->byId("dateLabel");
    QCOMPARE(label->property("text").toString(), QLocale().toString(QDate(2026, 3, 14), QStringLiteral("d MMMM yyyy")));

    ui->click(ui->item("dateButton"));
    QObject *dialog = ui->byId("calendarDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());

    QQuickItem *calendar = ui->item("myCalendar");
    QCOMPARE(calendar->property("selectedDate").toDate(), QDate(2026, 3, 14));

    // A cell of the third week row, always a day of the month shown: the grid
    // of six weeks fills the calendar below its two header bars.
    const qreal grid = 44 + 28;
    const qreal rowHeight = (calendar->height() - grid) / 6;
    const QPointF cell(calendar->width() * 4.5 / 7, grid + rowHeight * 2.5);
    const int before = ui->events.size();
    ui->clickAt(calendar->mapToScene(cell).toPoint());

    QTRY_VERIFY(!dialog->property("visible").toBool());
    const QStringList after = ui->events.mid(before);
    QCOMPARE(after.size(), 2);
    QVERIFY2(after[0].startsWith(QLatin1String("debug:")), qPrintable(after[0]));
    QVERIFY2(after[1].startsWith(QLatin1String("setEventDate:2026-03-")), qPrintable(after[1]));
    const QDate picked = QDate::fromString(after[1].mid(13), Qt::ISODate);
    QVERIFY(after[0].contains(picked.toString(Qt::ISODate)));
    QCOMPARE(label->property("text").toString(), QLocale().toString(picked, QStringLiteral("d MMMM yyyy")));

    // The same date again is stored again.
    ui->click(ui->item("dateButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    ui->clickAt(calendar->mapToScene(cell).toPoint());
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(ui->calls().filter("setEventDate"), QStringList({after[1], after[1]}));
}

void TestOperatorView::calendarEscapeStoresNothing()
{
    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, storedPassword);
    QVERIFY(ui->load());
    ui->click(ui->item("dateButton"));
    QObject *dialog = ui->byId("calendarDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    ui->key(Qt::Key_Right); // moves the calendar's selection only
    ui->key(Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(ui->calls(), QStringList());
    QCOMPARE(ui->cloud.eventDate(), QDate(2026, 3, 14));
}

void TestOperatorView::raisedSurfacesAreDrawn_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QByteArray>("surface");

    QTest::newRow("highlighted button") << "publishButton" << QByteArray("background");
    QTest::newRow("button") << "hideButton" << QByteArray("background");
    QTest::newRow("small button") << "pdfButton" << QByteArray("background");
    QTest::newRow("start time box") << "timeBox" << QByteArray("background");
    QTest::newRow("lock's handle") << "lock" << QByteArray("handle");
    QTest::newRow("link switch's handle") << "connectButton" << QByteArray("handle");
    QTest::newRow("popup box") << "popupBox" << QByteArray("background");
}

// The tests draw the window with the software renderer, as the program does
// on a machine without a graphics processor. It leaves shader effects out: a
// surface that carried its shadow as one was not drawn at all.
void TestOperatorView::raisedSurfacesAreDrawn()
{
    QFETCH(QString, control);
    QFETCH(QByteArray, surface);

    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, storedPassword);
    QVERIFY(ui->load());
    QObject *owner = ui->byId(control);
    QVERIFY(owner);
    if (control == QLatin1String("popupBox")) {
        emit ui->viewController.logError(1, QStringLiteral("Titre"), QStringLiteral("Un texte"));
        QTRY_VERIFY(owner->property("opened").toBool());
        QTRY_COMPARE(owner->property("opacity").toReal(), 1.0);
    }
    if (surface == "handle")
        owner = owner->property("indicator").value<QQuickItem *>();
    auto *item = owner->property(surface.constData()).value<QQuickItem *>();
    QVERIFY(item);
    const QColor expected = item->property("color").value<QColor>();
    // Inside the surface, clear of its text and of a round handle's edge.
    const QPoint at = item->mapToScene(QPointF(qMin(6.0, item->width() / 2), item->height() / 2)).toPoint();

    // The scene as the window draws it, popups included.
    const QSharedPointer<QQuickItemGrabResult> grab = ui->window->contentItem()->grabToImage();
    QVERIFY(grab);
    QSignalSpy ready(grab.data(), &QQuickItemGrabResult::ready);
    QVERIFY(ready.wait());
    const QImage frame = grab->image();
    const QColor drawn = frame.pixelColor(at * frame.devicePixelRatio());
    const int difference = qAbs(drawn.red() - expected.red()) + qAbs(drawn.green() - expected.green())
        + qAbs(drawn.blue() - expected.blue());
    QVERIFY2(difference <= 12,
             qPrintable(QStringLiteral("%1 at (%2, %3) drawn %4, its colour is %5")
                            .arg(control)
                            .arg(at.x())
                            .arg(at.y())
                            .arg(drawn.name(), expected.name())));
}

void TestOperatorView::pressedControlsShowTheirRipple_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("control");

    QTest::newRow("button") << "window"
                            << "hideButton";
    QTest::newRow("start time box") << "window"
                                    << "timeBox";
    QTest::newRow("lock switch") << "window"
                                 << "lock";
    QTest::newRow("start time in its list") << "time list" << QString();
    QTest::newRow("popup box's OK") << "popup box" << QString();
    QTest::newRow("calendar's next month") << "calendar"
                                           << "nextMonthButton";
}

// What the window shows: the picture its renderer last put on the screen,
// frame after frame, where a grab of its items would draw them afresh.
static QImage onScreen(QQuickWindow *window)
{
    return window->screen()->grabWindow(window->winId()).toImage();
}

// The outermost ripple of a control: the first item below it, breadth first,
// that takes the style's ripple's properties.
static QQuickItem *rippleOf(QQuickItem *control)
{
    QList<QQuickItem *> next = control->childItems();
    while (!next.isEmpty()) {
        QQuickItem *item = next.takeFirst();
        const QMetaObject *type = item->metaObject();
        if (type->indexOfProperty("clipRadius") >= 0 && type->indexOfProperty("pressed") >= 0)
            return item;
        next << item->childItems();
    }
    return nullptr;
}

static int colourDistance(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b));
}

// The ripple is what tells the operator that a control took the press. The
// software renderer drew the style's own neither on the control nor where it
// belongs: the wave of the press came out as a grey disc at the window's
// top-left corner.
void TestOperatorView::pressedControlsShowTheirRipple()
{
    QFETCH(QString, shown);
    QFETCH(QString, control);

    ui->cloud.preset(storedName, QDate(2026, 3, 14), 12, storedUrl, storedUser, storedPassword);
    QVERIFY(ui->load());
    QQuickItem *pressed = nullptr;
    if (shown == QLatin1String("popup box")) {
        QObject *box = ui->byId("popupBox");
        emit ui->viewController.logError(1, QStringLiteral("Titre"), QStringLiteral("Un texte"));
        QTRY_VERIFY(box->property("opened").toBool());
        QTRY_COMPARE(box->property("opacity").toReal(), 1.0);
        QVERIFY(QMetaObject::invokeMethod(ui->byId("dialogButtonBox"), "itemAt", Q_RETURN_ARG(QQuickItem *, pressed),
                                          Q_ARG(int, 0)));
    } else if (shown == QLatin1String("calendar")) {
        ui->click(ui->item("dateButton"));
        QObject *dialog = ui->byId("calendarDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTRY_COMPARE(dialog->property("opacity").toReal(), 1.0);
        pressed = ui->item(control);
    } else if (shown == QLatin1String("time list")) {
        ui->click(ui->item("timeBox"));
        auto *popup = ui->byId("timeBox")->property("popup").value<QObject *>();
        QVERIFY(popup);
        QTRY_VERIFY(popup->property("opened").toBool());
        QTRY_COMPARE(popup->property("opacity").toReal(), 1.0);
        auto *list = popup->property("contentItem").value<QQuickItem *>();
        QVERIFY(list);
        pressed = list->property("currentItem").value<QQuickItem *>();
    } else {
        pressed = ui->item(control);
    }
    QVERIFY(pressed);
    QQuickItem *ripple = rippleOf(pressed);
    QVERIFY(ripple);
    // Inside the ripple, clear of the control's text and handle: near the
    // left end of a rounded one, above the centre of a round one.
    const bool round = ripple->property("clipRadius").toReal() <= 0;
    const QPoint at
        = ripple->mapToScene(round ? QPointF(ripple->width() / 2, 1) : QPointF(6, ripple->height() / 2)).toPoint();
    const QPoint corner(3, 3);

    const QImage idle = onScreen(ui->window);
    QVERIFY(!idle.isNull());
    const qreal ratio = idle.devicePixelRatio();
    QTest::mousePress(ui->window, Qt::LeftButton, Qt::NoModifier, ui->centre(pressed));
    int cornerMoved = 0;
    const auto shownOnTheControl = [&] {
        const QImage frame = onScreen(ui->window);
        if (frame.isNull())
            return 0;
        cornerMoved = qMax(cornerMoved, colourDistance(frame.pixel(corner * ratio), idle.pixel(corner * ratio)));
        return colourDistance(frame.pixel(at * ratio), idle.pixel(at * ratio));
    };
    QTRY_VERIFY2(
        shownOnTheControl() >= 24,
        qPrintable(QStringLiteral("at (%1, %2) the pressed control is drawn as when idle").arg(at.x()).arg(at.y())));
    QVERIFY2(cornerMoved <= 12, qPrintable(QStringLiteral("the window's corner changed by %1").arg(cornerMoved)));
    QTest::mouseRelease(ui->window, Qt::LeftButton, Qt::NoModifier, ui->centre(pressed));
}

QTEST_MAIN(TestOperatorView)
#include "tst_ui.moc"
