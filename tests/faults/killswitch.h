#pragma once

#include <sqlite3.h>

#include <QByteArray>

#include <atomic>
#include <cstdlib>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <csignal>

#include <unistd.h>
#endif

// Kills the process (SIGKILL; TerminateProcess on Windows) as SQLite is
// about to make its n-th write to a database file, or to a WAL file: a
// moment a test cannot aim at from outside. In WAL mode a database file is
// written only by a checkpoint (and when it is made), so "database:n" stops
// the program in the middle of a checkpoint; "wal:n" in the middle of a
// transaction, such as the carry of a damaged store's documents into a new
// file.
//
// Every database the process opens goes through it, from arm() on: a VFS
// that wraps the default one and only counts.
namespace KillSwitch {

namespace Detail {

struct File
{
    sqlite3_file base;
    sqlite3_io_methods methods;
    sqlite3_file *real;
    bool counted;
};

inline sqlite3_vfs *&real()
{
    static sqlite3_vfs *vfs = nullptr;
    return vfs;
}
inline int &flagsCounted()
{
    static int flags = 0;
    return flags;
}
inline std::atomic<int> &writesLeft()
{
    static std::atomic<int> left {0};
    return left;
}

// At once, without a handler or a flush of any kind, as from outside.
[[noreturn]] inline void killSelf()
{
#ifdef Q_OS_WIN
    // The code QProcess::kill() ends a process with, which its parent's
    // QProcess tells as a crash, like a SIGKILL.
    ::TerminateProcess(::GetCurrentProcess(), 0xf291);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

inline sqlite3_file *inner(sqlite3_file *file)
{
    return reinterpret_cast<File *>(file)->real;
}

inline int open(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *f = reinterpret_cast<File *>(file);
    f->real = reinterpret_cast<sqlite3_file *>(f + 1);
    f->counted = flags & flagsCounted();
    const int rc = real()->xOpen(real(), name, f->real, flags, outFlags);
    if (!f->real->pMethods) {
        f->base.pMethods = nullptr;
        return rc;
    }
    f->methods = *f->real->pMethods;
    f->methods.xClose = [](sqlite3_file *file) {
        const int rc = inner(file)->pMethods->xClose(inner(file));
        file->pMethods = nullptr;
        return rc;
    };
    f->methods.xRead = [](sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
        return inner(file)->pMethods->xRead(inner(file), buffer, amount, offset);
    };
    f->methods.xWrite = [](sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
        if (reinterpret_cast<File *>(file)->counted && writesLeft().fetch_sub(1) == 1)
            killSelf();
        return inner(file)->pMethods->xWrite(inner(file), buffer, amount, offset);
    };
    f->methods.xSync = [](sqlite3_file *file, int flags) { return inner(file)->pMethods->xSync(inner(file), flags); };
    f->methods.xTruncate
        = [](sqlite3_file *file, sqlite3_int64 size) { return inner(file)->pMethods->xTruncate(inner(file), size); };
    f->methods.xFileSize
        = [](sqlite3_file *file, sqlite3_int64 *size) { return inner(file)->pMethods->xFileSize(inner(file), size); };
    f->methods.xLock = [](sqlite3_file *file, int lock) { return inner(file)->pMethods->xLock(inner(file), lock); };
    f->methods.xUnlock = [](sqlite3_file *file, int lock) { return inner(file)->pMethods->xUnlock(inner(file), lock); };
    f->methods.xCheckReservedLock
        = [](sqlite3_file *file, int *out) { return inner(file)->pMethods->xCheckReservedLock(inner(file), out); };
    f->methods.xFileControl = [](sqlite3_file *file, int op, void *arg) {
        return inner(file)->pMethods->xFileControl(inner(file), op, arg);
    };
    f->methods.xSectorSize = [](sqlite3_file *file) { return inner(file)->pMethods->xSectorSize(inner(file)); };
    f->methods.xDeviceCharacteristics
        = [](sqlite3_file *file) { return inner(file)->pMethods->xDeviceCharacteristics(inner(file)); };
    if (f->methods.iVersion >= 2) {
        f->methods.xShmMap = [](sqlite3_file *file, int page, int size, int extend, void volatile **out) {
            return inner(file)->pMethods->xShmMap(inner(file), page, size, extend, out);
        };
        f->methods.xShmLock = [](sqlite3_file *file, int offset, int n, int flags) {
            return inner(file)->pMethods->xShmLock(inner(file), offset, n, flags);
        };
        f->methods.xShmBarrier = [](sqlite3_file *file) { inner(file)->pMethods->xShmBarrier(inner(file)); };
        f->methods.xShmUnmap = [](sqlite3_file *file, int deleteFlag) {
            return inner(file)->pMethods->xShmUnmap(inner(file), deleteFlag);
        };
    }
    if (f->methods.iVersion >= 3) {
        // No memory-mapped pages: every write goes through xWrite.
        f->methods.xFetch = [](sqlite3_file *, sqlite3_int64, int, void **out) {
            *out = nullptr;
            return SQLITE_OK;
        };
        f->methods.xUnfetch = [](sqlite3_file *file, sqlite3_int64 offset, void *p) {
            return inner(file)->pMethods->xUnfetch(inner(file), offset, p);
        };
    }
    f->base.pMethods = &f->methods;
    return rc;
}

} // namespace Detail

// "database:<n>" or "wal:<n>", n from 1; false for anything else.
inline bool arm(const QByteArray &spec)
{
    const int colon = spec.indexOf(':');
    const QByteArray files = spec.left(colon);
    bool ok = false;
    const int n = spec.mid(colon + 1).toInt(&ok);
    if (colon < 0 || !ok || n < 1)
        return false;
    if (files == "database")
        Detail::flagsCounted() = SQLITE_OPEN_MAIN_DB;
    else if (files == "wal")
        Detail::flagsCounted() = SQLITE_OPEN_WAL;
    else
        return false;
    Detail::writesLeft() = n;
    static sqlite3_vfs vfs {};
    Detail::real() = sqlite3_vfs_find(nullptr);
    vfs = *Detail::real();
    vfs.zName = "killswitch";
    vfs.szOsFile = int(sizeof(Detail::File)) + Detail::real()->szOsFile;
    vfs.xOpen = &Detail::open;
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

} // namespace KillSwitch
