#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include <dlfcn.h>
#include <unistd.h>

// A disk that fails on demand, under SQLite and under the store's own sync
// of its WAL.
//
// While one lives, every database SQLite opens goes through a VFS that
// wraps the default one and fails reads, writes or syncs of the database
// files (the database and its WAL) as asked: the next n, or all of them
// (-1). Reads can be limited to those from an offset on, so that the first
// page, read at open, is spared. The first sleep of SQLite's busy handler
// calls onBusyWait once.
//
// The store syncs its WAL with fdatasync() on a thread of its own, outside
// SQLite: the program's call reaches the fdatasync() defined below, which
// counts the syncs of WAL files and fails the next walSyncFailures of them.
class FaultyDisk
{
public:
    FaultyDisk()
    {
        m_real = sqlite3_vfs_find(nullptr);
        m_vfs = *m_real;
        m_vfs.zName = "faulty";
        m_vfs.szOsFile = int(sizeof(File)) + m_real->szOsFile;
        m_vfs.pAppData = this;
        m_vfs.xOpen = &FaultyDisk::open;
        m_vfs.xSleep = &FaultyDisk::sleep;
        current() = this;
        sqlite3_vfs_register(&m_vfs, 1);
    }
    ~FaultyDisk()
    {
        sqlite3_vfs_unregister(&m_vfs);
        sqlite3_vfs_register(m_real, 1);
        current() = nullptr;
    }
    FaultyDisk(const FaultyDisk &) = delete;
    FaultyDisk &operator=(const FaultyDisk &) = delete;

    void heal()
    {
        readFailures = 0;
        writeFailures = 0;
        syncFailures = 0;
        walSyncFailures = 0;
    }

    std::atomic<int> readFailures {0};
    std::atomic<long long> readsFrom {0};
    std::atomic<int> writeFailures {0};
    std::atomic<int> syncFailures {0};
    std::atomic<int> walSyncFailures {0};
    // What was failed, and the syncs of WAL files.
    std::atomic<int> readsFailed {0};
    std::atomic<int> writesFailed {0};
    std::atomic<int> syncsFailed {0};
    std::atomic<int> walSyncs {0};
    std::function<void()> onBusyWait;

    static FaultyDisk *&current()
    {
        static FaultyDisk *disk = nullptr;
        return disk;
    }

    // One failure more, if one is asked for.
    static bool take(std::atomic<int> &failures)
    {
        int n = failures.load();
        while (n != 0) {
            if (n < 0)
                return true;
            if (failures.compare_exchange_weak(n, n - 1))
                return true;
        }
        return false;
    }

private:
    struct File
    {
        sqlite3_file base;
        sqlite3_io_methods methods;
        sqlite3_file *real;
        bool databaseFile;
    };

    static FaultyDisk *of(sqlite3_file *) { return current(); }
    static sqlite3_file *real(sqlite3_file *file) { return reinterpret_cast<File *>(file)->real; }
    static bool watched(sqlite3_file *file) { return reinterpret_cast<File *>(file)->databaseFile; }

    static int open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags)
    {
        auto *self = static_cast<FaultyDisk *>(vfs->pAppData);
        auto *f = reinterpret_cast<File *>(file);
        f->real = reinterpret_cast<sqlite3_file *>(f + 1);
        f->databaseFile = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL);
        const int rc = self->m_real->xOpen(self->m_real, name, f->real, flags, outFlags);
        if (!f->real->pMethods) {
            f->base.pMethods = nullptr;
            return rc;
        }
        f->methods = *f->real->pMethods;
        f->methods.xClose = [](sqlite3_file *file) {
            const int rc = real(file)->pMethods->xClose(real(file));
            file->pMethods = nullptr;
            return rc;
        };
        f->methods.xRead = [](sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
            FaultyDisk *disk = of(file);
            if (disk && watched(file) && offset >= disk->readsFrom && take(disk->readFailures)) {
                ++disk->readsFailed;
                errno = EIO;
                return SQLITE_IOERR_READ;
            }
            return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
        };
        f->methods.xWrite = [](sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
            FaultyDisk *disk = of(file);
            if (disk && watched(file) && take(disk->writeFailures)) {
                ++disk->writesFailed;
                errno = EIO;
                return SQLITE_IOERR_WRITE;
            }
            return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
        };
        f->methods.xSync = [](sqlite3_file *file, int flags) {
            FaultyDisk *disk = of(file);
            if (disk && watched(file) && take(disk->syncFailures)) {
                ++disk->syncsFailed;
                errno = EIO;
                return SQLITE_IOERR_FSYNC;
            }
            return real(file)->pMethods->xSync(real(file), flags);
        };
        // Every other call goes to the real file as it is.
        f->methods.xTruncate
            = [](sqlite3_file *file, sqlite3_int64 size) { return real(file)->pMethods->xTruncate(real(file), size); };
        f->methods.xFileSize
            = [](sqlite3_file *file, sqlite3_int64 *size) { return real(file)->pMethods->xFileSize(real(file), size); };
        f->methods.xLock = [](sqlite3_file *file, int lock) { return real(file)->pMethods->xLock(real(file), lock); };
        f->methods.xUnlock
            = [](sqlite3_file *file, int lock) { return real(file)->pMethods->xUnlock(real(file), lock); };
        f->methods.xCheckReservedLock
            = [](sqlite3_file *file, int *out) { return real(file)->pMethods->xCheckReservedLock(real(file), out); };
        f->methods.xFileControl = [](sqlite3_file *file, int op, void *arg) {
            return real(file)->pMethods->xFileControl(real(file), op, arg);
        };
        f->methods.xSectorSize = [](sqlite3_file *file) { return real(file)->pMethods->xSectorSize(real(file)); };
        f->methods.xDeviceCharacteristics
            = [](sqlite3_file *file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); };
        if (f->methods.iVersion >= 2) {
            f->methods.xShmMap = [](sqlite3_file *file, int page, int size, int extend, void volatile **out) {
                return real(file)->pMethods->xShmMap(real(file), page, size, extend, out);
            };
            f->methods.xShmLock = [](sqlite3_file *file, int offset, int n, int flags) {
                return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
            };
            f->methods.xShmBarrier = [](sqlite3_file *file) { real(file)->pMethods->xShmBarrier(real(file)); };
            f->methods.xShmUnmap = [](sqlite3_file *file, int deleteFlag) {
                return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
            };
        }
        if (f->methods.iVersion >= 3) {
            // No memory-mapped reads: every read goes through xRead.
            f->methods.xFetch = [](sqlite3_file *, sqlite3_int64, int, void **out) {
                *out = nullptr;
                return SQLITE_OK;
            };
            f->methods.xUnfetch = [](sqlite3_file *file, sqlite3_int64 offset, void *p) {
                return real(file)->pMethods->xUnfetch(real(file), offset, p);
            };
        }
        f->base.pMethods = &f->methods;
        return rc;
    }

    static int sleep(sqlite3_vfs *vfs, int microseconds)
    {
        auto *self = static_cast<FaultyDisk *>(vfs->pAppData);
        if (self->onBusyWait)
            std::exchange(self->onBusyWait, {})();
        return self->m_real->xSleep(self->m_real, microseconds);
    }

    sqlite3_vfs *m_real = nullptr;
    sqlite3_vfs m_vfs {};
};

// The program's syncs of a WAL, as the disk would answer them.
extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const auto realSync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    const bool wal = n > 4 && std::memcmp(target + n - 4, "-wal", 4) == 0;
    if (FaultyDisk *disk = FaultyDisk::current(); disk && wal) {
        ++disk->walSyncs;
        if (FaultyDisk::take(disk->walSyncFailures)) {
            errno = EIO;
            return -1;
        }
    }
    return realSync(fd);
}
