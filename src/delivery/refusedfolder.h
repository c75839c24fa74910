#pragma once

#include "refusedfile.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

// Writes each document the site refused as a file of its own in a folder,
// for support (RefusedFile decides the name, the content and which files
// go), and keeps only the newest there.
//
// A file is written whole under a temporary name and synced, then takes its
// own name (QSaveFile): a write that fails, or a program stopped in its
// middle, never leaves a file in part under a refused file's name, and what
// a stopped write left is removed at the next one. The writes run one after
// the other on a thread of their own, so that the delivery never waits for
// the disk. A folder that cannot be written costs a debug line: the
// document is set aside in the delivery store all the same.
class RefusedFolder : public QObject
{
    Q_OBJECT

public:
    explicit RefusedFolder(QObject *parent = nullptr);
    // Waits for the writes under way.
    ~RefusedFolder() override;

    // Empty (the default): nothing is written.
    void setFolder(const QString &folder) { m_folder = folder; }
    QString folder() const { return m_folder; }

    // Writes the document's file; kept() tells once it is whole under its
    // name. `tell` goes back with it: whether the operator hears of it.
    void keep(const RefusedFile::Document &document, bool tell);
    // Returns once the writes asked for so far have ended.
    void waitForWrites();

signals:
    // The file at `path` is written whole; emitted in this object's thread.
    void kept(const QString &path, bool tell);

private:
    // On the pool's thread; the path written, empty when it failed.
    static QString write(const QString &folder, const RefusedFile::Document &document);
    static void trim(const QString &folder);

    QString m_folder;
    // One thread, so that the writes and the trimming after each keep their
    // order.
    QThreadPool m_pool;
};
