#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// What went to the disk in one folder while a FaultyDisk recorded it, in
// the order it happened, each step numbered: the writes, truncations and
// syncs of its files, the changes of its entries and the syncs of the
// folder. A power cut at any step is made of it (powercut.h).
struct DiskRecord
{
    struct Event
    {
        enum Kind { Write, Truncate, SyncBegin, SyncEnd, FolderSyncBegin, FolderSyncEnd, Create, Rename, Unlink };
        Kind kind = Write;
        // The file written, truncated, synced, made, renamed or unlinked,
        // by its number in `files`.
        int file = -1;
        // Write: where; Truncate: the new size.
        qint64 offset = 0;
        QByteArray data;
        // SyncEnd, FolderSyncEnd: the step that began that sync, which
        // covers what came before it.
        int begin = -1;
        // SyncBegin: the file's name then; Create, Unlink: the entry;
        // Rename: the new entry, and `from` the old one.
        QString name;
        QString from;
    };

    QString folder;
    // Each file's contents when the recording began (empty for those made
    // since); a file is the same across renames.
    QVector<QByteArray> files;
    // The folder's entries when the recording began.
    QMap<QString, int> entries;
    QVector<Event> events;
};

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
//
// While it records a folder (record()), what SQLite writes there goes into
// a DiskRecord, and so does every sync the process makes of the folder or
// of its files, SQLite's and the program's alike (fdatasync() and fsync()
// below), and every change of its entries, seen after each of those steps
// and around each rename() and unlink() of the process.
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

    // From here on, what the folder goes through is recorded; its files as
    // they are count as on the disk.
    void record(const QString &folder)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        m_record = DiskRecord();
        m_record.folder = QFileInfo(folder).canonicalFilePath();
        m_folder = QFile::encodeName(m_record.folder);
        m_inodes.clear();
        m_entries.clear();
        m_recording = true;
        observeEntries(true);
        m_record.entries = m_entries;
    }
    DiskRecord stopRecording()
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        observeEntries(false);
        m_recording = false;
        return std::exchange(m_record, DiskRecord());
    }
    // The number of the next step: what happened before has a smaller one.
    int mark()
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        return int(m_record.events.size());
    }

    // The beginning of the last sync that has ended of a file named one of
    // `names`; -1 if none has.
    int lastSyncBegun(const QStringList &names)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        int last = -1;
        for (const DiskRecord::Event &e : qAsConst(m_record.events))
            if (e.kind == DiskRecord::Event::SyncEnd && names.contains(m_record.events.at(e.begin).name))
                last = qMax(last, e.begin);
        return last;
    }

    // For the process's own calls below.
    struct Sync
    {
        int begin = -1;
        bool folder = false;
    };
    Sync syncBegins(int fd)
    {
        struct stat st
        {
        };
        if (!m_recording || ::fstat(fd, &st) != 0)
            return {};
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0)
            return {};
        const QByteArray path(target, int(n));
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_recording)
            return {};
        DiskRecord::Event e;
        if (S_ISDIR(st.st_mode)) {
            if (path != m_folder)
                return {};
            observeEntries(false);
            e.kind = DiskRecord::Event::FolderSyncBegin;
        } else {
            const auto file = m_inodes.find({st.st_dev, st.st_ino});
            if (!inFolder(path) || file == m_inodes.end())
                return {};
            observeEntries(false);
            e.kind = DiskRecord::Event::SyncBegin;
            e.file = file->second;
            e.name = QFile::decodeName(path.mid(path.lastIndexOf('/') + 1));
        }
        m_record.events << e;
        return {int(m_record.events.size()) - 1, e.kind == DiskRecord::Event::FolderSyncBegin};
    }
    void syncEnds(const Sync &sync, bool done)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_recording || sync.begin < 0 || !done)
            return;
        DiskRecord::Event e;
        e.kind = sync.folder ? DiskRecord::Event::FolderSyncEnd : DiskRecord::Event::SyncEnd;
        e.file = m_record.events.at(sync.begin).file;
        e.begin = sync.begin;
        m_record.events << e;
    }
    // Around a rename or an unlink of `path`.
    void entriesMayChange(const char *path)
    {
        if (!m_recording || !path)
            return;
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (m_recording && inFolder(path))
            observeEntries(false);
    }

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
        // Its number in the record, -1 when not recorded.
        int recorded;
    };

    bool inFolder(const QByteArray &path) const
    {
        return path.size() > m_folder.size() && path.startsWith(m_folder) && path.at(m_folder.size()) == '/'
            && path.indexOf('/', m_folder.size() + 1) < 0;
    }

    int newFile(dev_t dev, ino_t ino, const QByteArray &contents)
    {
        m_record.files << contents;
        m_inodes[{dev, ino}] = int(m_record.files.size()) - 1;
        return int(m_record.files.size()) - 1;
    }

    static QByteArray contentsOf(const QByteArray &path)
    {
        QByteArray contents;
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            contents.append(buffer, int(n));
        if (fd >= 0)
            ::close(fd);
        return contents;
    }

    // The folder's entries now, against those seen last: what changed
    // becomes steps of the record, renames first (one whose old name
    // another takes before the other), then unlinks, then new files. A file
    // not seen before is taken as it is (`atStart`: as on the disk).
    void observeEntries(bool atStart)
    {
        QMap<QString, int> now;
        if (DIR *dir = ::opendir(m_folder.constData())) {
            while (const dirent *entry = ::readdir(dir)) {
                const QByteArray path = m_folder + '/' + entry->d_name;
                struct stat st
                {
                };
                if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                const auto known = m_inodes.find({st.st_dev, st.st_ino});
                now[QFile::decodeName(entry->d_name)] = known != m_inodes.end()
                    ? known->second
                    : newFile(st.st_dev, st.st_ino, atStart ? contentsOf(path) : QByteArray());
            }
            ::closedir(dir);
        }
        if (atStart) {
            m_entries = now;
            return;
        }
        QVector<DiskRecord::Event> renames;
        QMap<QString, int> gone;
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
            if (now.value(it.key(), -1) != it.value())
                gone.insert(it.key(), it.value());
        QMap<QString, int> made;
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (m_entries.value(it.key(), -1) != it.value())
                made.insert(it.key(), it.value());
        for (auto it = made.begin(); it != made.end();) {
            const QString from = gone.key(it.value());
            if (from.isEmpty()) {
                ++it;
                continue;
            }
            DiskRecord::Event e;
            e.kind = DiskRecord::Event::Rename;
            e.file = it.value();
            e.name = it.key();
            e.from = from;
            renames << e;
            gone.remove(from);
            // What the new name held is replaced by the rename.
            gone.remove(it.key());
            it = made.erase(it);
        }
        while (!renames.isEmpty()) {
            int next = 0;
            for (int i = 0; i < renames.size(); ++i) {
                bool freed = true;
                for (const DiskRecord::Event &other : qAsConst(renames))
                    freed = freed && other.from != renames.at(i).name;
                if (freed) {
                    next = i;
                    break;
                }
            }
            m_record.events << renames.takeAt(next);
        }
        for (auto it = gone.cbegin(); it != gone.cend(); ++it) {
            DiskRecord::Event e;
            e.kind = DiskRecord::Event::Unlink;
            e.file = it.value();
            e.name = it.key();
            m_record.events << e;
        }
        for (auto it = made.cbegin(); it != made.cend(); ++it) {
            DiskRecord::Event e;
            e.kind = DiskRecord::Event::Create;
            e.file = it.value();
            e.name = it.key();
            m_record.events << e;
        }
        m_entries = now;
    }

    // SQLite opens `path`: a file it makes is a new one, whatever number
    // the system gives it.
    bool opening(const char *path)
    {
        if (!m_recording || !path)
            return false;
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_recording || !inFolder(path))
            return false;
        observeEntries(false);
        return true;
    }
    int opened(const char *path, bool existed)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        struct stat st
        {
        };
        if (!m_recording || ::stat(path, &st) != 0)
            return -1;
        const auto known = m_inodes.find({st.st_dev, st.st_ino});
        const int file = existed && known != m_inodes.end() ? known->second : newFile(st.st_dev, st.st_ino, {});
        observeEntries(false);
        return file;
    }
    void wrote(int file, const void *buffer, int amount, sqlite3_int64 offset)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_recording)
            return;
        DiskRecord::Event e;
        e.kind = DiskRecord::Event::Write;
        e.file = file;
        e.offset = offset;
        e.data = QByteArray(static_cast<const char *>(buffer), amount);
        m_record.events << e;
    }
    void truncated(int file, sqlite3_int64 size)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_recording)
            return;
        DiskRecord::Event e;
        e.kind = DiskRecord::Event::Truncate;
        e.file = file;
        e.offset = size;
        m_record.events << e;
    }

    static FaultyDisk *of(sqlite3_file *) { return current(); }
    static sqlite3_file *real(sqlite3_file *file) { return reinterpret_cast<File *>(file)->real; }
    static bool watched(sqlite3_file *file) { return reinterpret_cast<File *>(file)->databaseFile; }
    static int recordedAs(sqlite3_file *file) { return reinterpret_cast<File *>(file)->recorded; }

    static int open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags)
    {
        auto *self = static_cast<FaultyDisk *>(vfs->pAppData);
        auto *f = reinterpret_cast<File *>(file);
        f->real = reinterpret_cast<sqlite3_file *>(f + 1);
        f->databaseFile = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL);
        const bool recorded = self->opening(name);
        const bool existed = recorded && ::access(name, F_OK) == 0;
        const int rc = self->m_real->xOpen(self->m_real, name, f->real, flags, outFlags);
        f->recorded = recorded && rc == SQLITE_OK ? self->opened(name, existed) : -1;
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
            const int rc = real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
            if (disk && rc == SQLITE_OK && recordedAs(file) >= 0)
                disk->wrote(recordedAs(file), buffer, amount, offset);
            return rc;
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
        f->methods.xTruncate = [](sqlite3_file *file, sqlite3_int64 size) {
            const int rc = real(file)->pMethods->xTruncate(real(file), size);
            if (FaultyDisk *disk = of(file); disk && rc == SQLITE_OK && recordedAs(file) >= 0)
                disk->truncated(recordedAs(file), size);
            return rc;
        };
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

    std::mutex m_recordMutex;
    std::atomic<bool> m_recording {false};
    QByteArray m_folder;
    DiskRecord m_record;
    // The file each of the system's numbers stands for now.
    std::map<std::pair<dev_t, ino_t>, int> m_inodes;
    // The folder's entries as last seen.
    QMap<QString, int> m_entries;
};

// The process's syncs of a WAL, as the disk would answer them (SQLite's
// and the program's), and of what is recorded.
extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const auto realSync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    const bool wal = n > 4 && std::memcmp(target + n - 4, "-wal", 4) == 0;
    FaultyDisk *disk = FaultyDisk::current();
    if (disk && wal) {
        ++disk->walSyncs;
        if (FaultyDisk::take(disk->walSyncFailures)) {
            errno = EIO;
            return -1;
        }
    }
    const FaultyDisk::Sync sync = disk ? disk->syncBegins(fd) : FaultyDisk::Sync();
    const int result = realSync(fd);
    if (disk)
        disk->syncEnds(sync, result == 0);
    return result;
}

// The program syncs a folder with fsync().
extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static const auto realSync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
    FaultyDisk *disk = FaultyDisk::current();
    const FaultyDisk::Sync sync = disk ? disk->syncBegins(fd) : FaultyDisk::Sync();
    const int result = realSync(fd);
    if (disk)
        disk->syncEnds(sync, result == 0);
    return result;
}

// Qt renames and removes files with these.
extern "C" int rename(const char *from, const char *to) noexcept
{
    using Rename = int (*)(const char *, const char *);
    static const auto realRename = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    FaultyDisk *disk = FaultyDisk::current();
    if (disk)
        disk->entriesMayChange(from);
    const int result = realRename(from, to);
    if (disk)
        disk->entriesMayChange(to);
    return result;
}

extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) noexcept
{
    using Rename = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto realRename = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat2"));
    FaultyDisk *disk = FaultyDisk::current();
    if (disk)
        disk->entriesMayChange(from);
    const int result = realRename(fromDir, from, toDir, to, flags);
    if (disk)
        disk->entriesMayChange(to);
    return result;
}

extern "C" int unlink(const char *path) noexcept
{
    using Unlink = int (*)(const char *);
    static const auto realUnlink = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
    FaultyDisk *disk = FaultyDisk::current();
    if (disk)
        disk->entriesMayChange(path);
    const int result = realUnlink(path);
    if (disk)
        disk->entriesMayChange(path);
    return result;
}
