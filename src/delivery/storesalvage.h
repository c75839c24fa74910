#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVector>

struct sqlite3;

// What the delivery store does with a file that may be damaged: judging it
// at open, and moving a damaged one aside while the documents that still
// read whole are carried into a new file. The store's own file keeps the
// normal path.

// The CRC-32 each payload is stored with.
quint32 payloadChecksum(const QByteArray &payload);

// SQLite's result codes that mean the file itself is damaged (or no
// database), as opposed to a disk, a lock or memory that failed.
bool isDamageCode(int code);

enum class FileCheck { Sound, Damaged, Unreadable };

// SQLite's quick check of the file's structure: pages that do not link up,
// a header overwritten. A page the disk could not give back is no damage:
// the check is run once more, and if the disk fails again the file is
// Unreadable, with SQLite's code in `code`. The payloads have their own
// checksums.
FileCheck checkFile(sqlite3 *db, const QString &path, int *code);

// Moves the database at `path` (and its WAL) aside under a name of its own
// with the time, so that each damaged file is kept for support, and returns
// that name; empty when it could not be moved and was removed instead.
QString moveDamagedAside(const QString &path);

// Carries every document of the file moved `aside` that still reads whole
// into the empty database `into`, in one transaction, each on its own so
// that a damaged payload costs that document only: those the file's table
// still lists, read from both ends up to its first damaged part, and those
// in `known`, less those in `taken`. Returns how many were carried.
int carryReadableDocuments(const QString &aside, sqlite3 *into, QVector<quint64> known, const QSet<quint64> &taken);
