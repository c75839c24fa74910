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

// Carries every document of the `damaged` file that still reads whole into
// the empty database `into`, in one transaction, each on its own so that a
// damaged payload costs that document only: those the file's table still
// lists, read from both ends up to its first damaged part, and those in
// `known`, less those in `taken`. Returns how many were carried.
int carryReadableDocuments(const QString &damaged, sqlite3 *into, QVector<quint64> known, const QSet<quint64> &taken);

struct Salvage
{
    // Where the damaged file was moved; empty if it was removed.
    QString aside;
    int recovered = 0;
};

// Replaces the damaged database at `path` (which no connection holds) with
// a new one that holds what carryReadableDocuments() can carry, and moves
// the damaged one aside. The carried documents were durable in the damaged
// file, so they are made durable in the new one before it takes the
// store's name: they are carried into a file of its own name beside it,
// which is synced, and the folder is synced before and after each move. A
// power cut at any moment leaves the damaged file under the store's name,
// to be salvaged again, or the new one complete, under the store's name or
// its own (finishSalvage()). When the new file cannot be made, the damaged
// one is moved aside all the same, so that the store can start afresh.
Salvage salvageDamaged(const QString &path, QVector<quint64> known, const QSet<quint64> &taken);

// Before the database at `path` is opened: a new file that a power cut
// left complete under its own name, after the damaged one had gone aside,
// takes the store's name.
void finishSalvage(const QString &path);
