#include "windowfont.h"

#include <QDebug>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace {
const char BundledFont[] = ":/fonts/window.ttf";
}

void useBundledFont()
{
    const QString path = QString::fromLatin1(BundledFont);
    if (!QFile::exists(path))
        return;
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (id < 0 || families.isEmpty()) {
        qDebug().noquote() << QStringLiteral("The window's own font could not be loaded: %1").arg(path);
        return;
    }
    QGuiApplication::setFont(QFont(families.first()));
}
