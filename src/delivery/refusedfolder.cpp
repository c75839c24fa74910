#include "refusedfolder.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// Names tried for refusals in the same millisecond on the same page.
constexpr int MaxNameTries = 100;

} // namespace

RefusedFolder::RefusedFolder(QObject *parent)
    : QObject(parent)
{
    // A child, so that it moves with this object to another thread.
    m_pool.setParent(this);
    m_pool.setMaxThreadCount(1);
}

RefusedFolder::~RefusedFolder()
{
    waitForWrites();
}

void RefusedFolder::waitForWrites()
{
    m_pool.waitForDone();
}

void RefusedFolder::keep(const RefusedFile::Document &document, bool tell)
{
    if (m_folder.isEmpty())
        return;
    const QString folder = m_folder;
    m_pool.start([this, folder, document, tell] {
        const QString path = write(folder, document);
        if (path.isEmpty())
            return;
        // This object outlives the write: its destructor waits for it.
        QMetaObject::invokeMethod(
            this, [this, path, tell] { emit kept(path, tell); }, Qt::QueuedConnection);
    });
}

QString RefusedFolder::write(const QString &folder, const RefusedFile::Document &document)
{
    const QDir dir(folder);
    const QString shown = QDir::toNativeSeparators(folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        qDebug().noquote() << QStringLiteral("Refused document: cannot make the folder %1; the document is kept in "
                                             "the delivery store only")
                                  .arg(shown);
        return QString();
    }
    QString path;
    for (int n = 1; n <= MaxNameTries && path.isEmpty(); ++n) {
        const QString candidate = dir.filePath(RefusedFile::fileName(document.at, document.page, n));
        if (!QFileInfo::exists(candidate))
            path = candidate;
    }
    if (path.isEmpty()) {
        qDebug().noquote() << QStringLiteral("Refused document: no free name in %1; the document is kept in the "
                                             "delivery store only")
                                  .arg(shown);
        return QString();
    }
    const QByteArray content = RefusedFile::content(document);
    QSaveFile file(path);
    // A file not committed is removed by QSaveFile, never left in part.
    qint64 written = -1;
    if (!file.open(QIODevice::WriteOnly) || (written = file.write(content)) != content.size() || !file.commit()) {
        // A disk that takes part of the bytes tells no error of its own.
        const QString why = file.error() != QFileDevice::NoError
            ? file.errorString()
            : QStringLiteral("%1 of %2 bytes written").arg(written).arg(content.size());
        qDebug().noquote() << QStringLiteral("Refused document: writing %1 failed (%2); the document is kept in the "
                                             "delivery store only")
                                  .arg(QDir::toNativeSeparators(path), why);
        return QString();
    }
    qDebug().noquote() << QStringLiteral("Refused document written to %1").arg(QDir::toNativeSeparators(path));
    trim(folder);
    return path;
}

void RefusedFolder::trim(const QString &folder)
{
    QDir dir(folder);
    for (const QString &name : RefusedFile::toRemove(dir.entryList(QDir::Files | QDir::Hidden)))
        if (!dir.remove(name))
            qDebug().noquote() << QStringLiteral("Refused document: cannot remove %1")
                                      .arg(QDir::toNativeSeparators(dir.filePath(name)));
}
