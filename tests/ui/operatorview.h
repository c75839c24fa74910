#pragma once

#include "shell/application.h"
#include "fakeeventaccount.h"
#include "shell/logmodel.h"
#include "shell/viewcontroller.h"
#include "shell/windowfont.h"

#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// The main document in front of a stand-in publisher, the real view
// controller and the real log model, shared by the interface tests.

// Everything the process logs while a test runs, as "debug:text",
// "warning:text", ...; the fake publisher writes its calls to the same list,
// so the order of both can be checked.
inline QStringList *journal = nullptr;

inline void recordMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    static const char *const kinds[] = {"debug", "warning", "critical", "fatal", "info"};
    if (journal)
        *journal << QString::fromLatin1(kinds[type]) + ':' + text;
    if (type != QtDebugMsg && type != QtInfoMsg)
        fprintf(stderr, "%s: %s\n", kinds[type], qPrintable(text));
}

inline QStringList withPrefix(const QStringList &entries, const QString &prefix)
{
    QStringList found;
    for (const QString &e : entries)
        if (e.startsWith(prefix))
            found << e.mid(prefix.size());
    return found;
}

inline const QString storedName = QStringLiteral("Championnat régional");
inline const QString storedUrl = QStringLiteral("https://results.example/merlox");
inline const QString storedUser = QStringLiteral("club");
inline const QString storedPassword = QStringLiteral("s3cret");

// The main document with a stand-in publisher, the real view controller and
// the log model wired to it as start-up does.
struct Ui
{
    QStringList events;
    FakeEventAccount cloud {&events};
    ViewController viewController;
    LogModel logModel;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    Ui()
    {
        journal = &events;
        connectLog(&viewController, &logModel, nullptr);
    }
    ~Ui() { journal = nullptr; }

    bool load()
    {
        // As start-up does: the window's own font where the bundle has one.
        useBundledFont();
        engine.rootContext()->setContextProperty(QStringLiteral("viewcontroller"), &viewController);
        engine.rootContext()->setContextProperty(QStringLiteral("cloud"), &cloud);
        engine.rootContext()->setContextProperty(QStringLiteral("logModel"), &logModel);
        engine.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
        if (engine.rootObjects().isEmpty())
            return false;
        window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        if (!window || !QTest::qWaitForWindowExposed(window))
            return false;
        window->requestActivate();
        return QTest::qWaitForWindowActive(window);
    }

    // The object that carries the id in one of the documents.
    QObject *byId(const QString &id) const
    {
        // A document's root object belongs to the context of the document
        // that uses it; its own id lives in the context of its children.
        const auto all = window->findChildren<QObject *>();
        QSet<QQmlContext *> contexts;
        for (QObject *o : all)
            for (QQmlContext *c = qmlContext(o); c; c = c->parentContext())
                contexts.insert(c);
        // A context's ids are among its properties. Naming every object
        // instead reads every property of each context's object, once per
        // object: under Qt 6 each read of the window's screen leaves a new
        // object in the window, so each look-up got slower than the last.
        for (QQmlContext *c : qAsConst(contexts)) {
            QObject *o = c->contextProperty(id).value<QObject *>();
            if (o && c->nameForObject(o) == id)
                return o;
        }
        return nullptr;
    }
    QQuickItem *item(const QString &id) const { return qobject_cast<QQuickItem *>(byId(id)); }

    QPoint centre(QQuickItem *item) const
    {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }
    void click(QQuickItem *item) const { QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre(item)); }
    void clickAt(QPoint pos) const { QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, pos); }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const
    {
        QTest::keyClick(window, key, modifiers);
    }

    // Types text as key presses, one character at a time.
    void type(const QString &text) const
    {
        for (const QChar c : text) {
            const ushort u = c.toUpper().unicode();
            const Qt::Key code = u < 0x80 ? Qt::Key(u) : Qt::Key_unknown;
            QTest::sendKeyEvent(QTest::Click, window, code, QString(c), Qt::NoModifier);
        }
    }

    // A point on the background band between the two blocks.
    QPoint background() const { return QPoint(window->width() / 2, 60); }

    // The publisher's slot calls, in order.
    QStringList calls() const
    {
        QStringList found;
        for (const QString &e : events)
            if (!e.contains(QLatin1Char(':')) || e.startsWith(QLatin1String("set")))
                found << e;
        return found;
    }
    QStringList messages(const QString &kind) const { return withPrefix(events, kind + ':'); }

    // The lines of the log area that are in sight, top to bottom, as their
    // items show them.
    QList<QQuickItem *> shownLogItems() const
    {
        auto *view = item(QStringLiteral("logArea"));
        auto *content = view->property("contentItem").value<QQuickItem *>();
        const QRectF sight(view->mapToScene(QPointF(0, 0)), view->size());
        QList<QQuickItem *> shown;
        for (QQuickItem *line : content->childItems()) {
            const QRectF at(line->mapToScene(QPointF(0, 0)), line->size());
            const bool isLine = line->metaObject()->indexOfProperty("text") >= 0;
            if (isLine && line->isVisible() && line->height() > 0 && sight.intersects(at))
                shown << line;
        }
        std::sort(shown.begin(), shown.end(), [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        return shown;
    }
    QStringList shownLogLines() const
    {
        QStringList lines;
        for (QQuickItem *line : shownLogItems())
            lines << line->property("text").toString();
        return lines;
    }

    // The texts shown by the unnamed labels of an item.
    QStringList textsUnder(QQuickItem *parent) const
    {
        QStringList texts;
        for (QQuickItem *child : parent->childItems())
            if (child->metaObject()->indexOfProperty("text") >= 0)
                texts << child->property("text").toString();
        return texts;
    }
};
