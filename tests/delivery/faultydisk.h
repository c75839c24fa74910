#pragma once

#include "delivery/filesync.h"

#include <QByteArray>
#include <QDir>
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
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    // Whether the sync of a file also makes durable the last change of the
    // folder's entries that made or renamed that file, and every change of
    // them before that one. Where the folder has syncs of its own (Linux),
    // only those do.
    bool fileSyncKeepsEntries = false;
};

// The system's part: how a file is known whatever its name, what a folder
// holds, and how an I/O error is told. Paths are Qt's, with '/'.
namespace SystemFiles {

#ifdef Q_OS_WIN

// The file's number on its volume (the folder is on one).
using Id = quint64;

// NTFS writes every change of a folder's entries to its journal, one log
// in the order they are made, and FlushFileBuffers commits the file's
// pending metadata, its name among them, by writing that log out at least
// that far. Nothing syncs the folder itself: the program's syncFolder()
// does nothing there, and SQLite's Windows VFS syncs no folder.
constexpr bool FileSyncKeepsEntries = true;
// SQLite syncs with FlushFileBuffers through its own table of the system's
// calls: its syncs are seen in the VFS.
constexpr bool SqliteSyncsSeenInVfs = true;

constexpr Qt::CaseSensitivity Case = Qt::CaseInsensitive;

inline QString pathOf(const char *utf8)
{
    return QDir::fromNativeSeparators(QString::fromUtf8(utf8));
}

inline const wchar_t *native(const QString &path)
{
    return reinterpret_cast<const wchar_t *>(path.utf16());
}

inline bool exists(const QString &path)
{
    return GetFileAttributesW(native(QDir::toNativeSeparators(path))) != INVALID_FILE_ATTRIBUTES;
}

// Asks for no access to the data, so that it stands in the way of no one:
// not of SQLite's handles, nor of a rename or a deletion meanwhile.
inline bool idOf(const QString &path, Id *id)
{
    const HANDLE file = CreateFileW(native(QDir::toNativeSeparators(path)), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info {};
    const bool known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    *id = Id(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return known;
}

// The folder's files with their numbers, read from the folder itself: no
// file is opened.
inline std::vector<std::pair<QString, Id>> filesIn(const QString &folder)
{
    std::vector<std::pair<QString, Id>> files;
    const HANDLE dir = CreateFileW(native(QDir::toNativeSeparators(folder)), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE)
        return files;
    std::vector<LONGLONG> buffer(8192);
    const DWORD size = DWORD(buffer.size() * sizeof(LONGLONG));
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(dir, kind, buffer.data(), size); kind = FileIdBothDirectoryInfo) {
        const auto *at = reinterpret_cast<const char *>(buffer.data());
        for (;;) {
            const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(at);
            if (!(entry->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
                files.emplace_back(QString::fromWCharArray(entry->FileName, int(entry->FileNameLength / sizeof(WCHAR))),
                                   Id(entry->FileId.QuadPart));
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    CloseHandle(dir);
    return files;
}

// What SQLite reads as the system's error of a failed call.
inline void setIoError()
{
    SetLastError(ERROR_IO_DEVICE);
}

#else

using Id = std::pair<dev_t, ino_t>;

// A folder is synced with fsync() of its own.
constexpr bool FileSyncKeepsEntries = false;
// SQLite's syncs reach the fdatasync() and fsync() defined below.
constexpr bool SqliteSyncsSeenInVfs = false;

constexpr Qt::CaseSensitivity Case = Qt::CaseSensitive;

inline QString pathOf(const char *name)
{
    return QFile::decodeName(name);
}

inline bool exists(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), F_OK) == 0;
}

inline bool idOf(const QString &path, Id *id)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

inline std::vector<std::pair<QString, Id>> filesIn(const QString &folder)
{
    std::vector<std::pair<QString, Id>> files;
    const QByteArray name = QFile::encodeName(folder);
    if (DIR *dir = ::opendir(name.constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray path = name + '/' + entry->d_name;
            struct stat st
            {
            };
            if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode))
                files.emplace_back(QFile::decodeName(entry->d_name), Id {st.st_dev, st.st_ino});
        }
        ::closedir(dir);
    }
    return files;
}

// The file an open descriptor stands for: its path, number, and whether it
// is a folder.
inline bool describe(int fd, QString *path, Id *id, bool *folder)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return false;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    *path = QFile::decodeName(QByteArray(target, int(n)));
    *id = {st.st_dev, st.st_ino};
    *folder = S_ISDIR(st.st_mode);
    return true;
}

inline void setIoError()
{
    errno = EIO;
}

#endif

} // namespace SystemFiles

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
// The store syncs its WAL on a thread of its own, outside SQLite: the
// program's call (fdatasync() on Linux, syncFileData() on Windows) reaches
// the one defined at the end, which counts the syncs of WAL files and fails
// the next walSyncFailures of them; so do SQLite's own syncs of a WAL.
//
// While it records a folder (record()), what SQLite writes there goes into
// a DiskRecord, and so does every sync the process makes of the folder or
// of its files, SQLite's and the program's alike, and every change of its
// entries, seen after each of those steps, around each open and deletion
// of SQLite's, and around each rename() and unlink() of the process
// (Linux) or as the program syncs the folder (Windows, where the program's
// renames and deletions are not seen otherwise).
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
        m_vfs.xDelete = &FaultyDisk::remove;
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
        m_record.fileSyncKeepsEntries = SystemFiles::FileSyncKeepsEntries;
        m_folder = m_record.folder;
        m_ids.clear();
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
    bool recording() const { return m_recording; }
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

    // For the process's own calls below: a sync of `path`, the file `id`.
    struct Sync
    {
        int begin = -1;
        bool folder = false;
    };
    Sync syncBegins(const QString &path, const SystemFiles::Id &id, bool folder)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_recording)
            return {};
        DiskRecord::Event e;
        if (folder) {
            if (path.compare(m_folder, SystemFiles::Case) != 0)
                return {};
            observeEntries(false);
            e.kind = DiskRecord::Event::FolderSyncBegin;
        } else {
            const auto file = m_ids.find(id);
            if (!inFolder(path) || file == m_ids.end())
                return {};
            observeEntries(false);
            e.kind = DiskRecord::Event::SyncBegin;
            e.file = file->second;
            e.name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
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
    void entriesMayChange(const QString &path)
    {
        if (!m_recording || path.isEmpty())
            return;
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (m_recording && inFolder(path))
            observeEntries(false);
    }
    // As the program syncs `folder`, after it made, renamed or removed some
    // of its entries.
    void folderMayHaveChanged(const QString &folder)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (m_recording && folder.compare(m_folder, SystemFiles::Case) == 0)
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

    // A sync of a WAL, SQLite's or the program's: counted, and failed if
    // asked.
    bool walSyncFails()
    {
        ++walSyncs;
        return take(walSyncFailures);
    }

private:
    struct File
    {
        sqlite3_file base;
        sqlite3_io_methods methods;
        sqlite3_file *real;
        bool databaseFile;
        bool wal;
        // Its number in the record, -1 when not recorded.
        int recorded;
    };

    bool inFolder(const QString &path) const
    {
        return path.size() > m_folder.size() && path.startsWith(m_folder, SystemFiles::Case)
            && path.at(m_folder.size()) == QLatin1Char('/') && path.indexOf(QLatin1Char('/'), m_folder.size() + 1) < 0;
    }

    int newFile(const SystemFiles::Id &id, const QByteArray &contents)
    {
        m_record.files << contents;
        m_ids[id] = int(m_record.files.size()) - 1;
        return int(m_record.files.size()) - 1;
    }

    static QByteArray contentsOf(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The folder's entries now, against those seen last: what changed
    // becomes steps of the record, renames first (one whose old name
    // another takes before the other), then unlinks, then new files. A file
    // not seen before is taken as it is (`atStart`: as on the disk).
    void observeEntries(bool atStart)
    {
        QMap<QString, int> now;
        for (const auto &[name, id] : SystemFiles::filesIn(m_folder)) {
            const auto known = m_ids.find(id);
            now[name] = known != m_ids.end()
                ? known->second
                : newFile(id, atStart ? contentsOf(m_folder + QLatin1Char('/') + name) : QByteArray());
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
    bool opening(const QString &path)
    {
        if (!m_recording || path.isEmpty())
            return false;
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_recording || !inFolder(path))
            return false;
        observeEntries(false);
        return true;
    }
    int opened(const QString &path, bool existed)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        SystemFiles::Id id {};
        if (!m_recording || !SystemFiles::idOf(path, &id))
            return -1;
        const auto known = m_ids.find(id);
        const int file = existed && known != m_ids.end() ? known->second : newFile(id, {});
        observeEntries(false);
        return file;
    }
    // SQLite syncs a file it opened (where the system's call is not seen).
    Sync sqliteSyncBegins(int file)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (!m_recording || file < 0)
            return {};
        observeEntries(false);
        DiskRecord::Event e;
        e.kind = DiskRecord::Event::SyncBegin;
        e.file = file;
        e.name = m_entries.key(file);
        m_record.events << e;
        return {int(m_record.events.size()) - 1, false};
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
    static bool isWal(sqlite3_file *file) { return reinterpret_cast<File *>(file)->wal; }
    static int recordedAs(sqlite3_file *file) { return reinterpret_cast<File *>(file)->recorded; }

    static int open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags)
    {
        auto *self = static_cast<FaultyDisk *>(vfs->pAppData);
        auto *f = reinterpret_cast<File *>(file);
        f->real = reinterpret_cast<sqlite3_file *>(f + 1);
        f->databaseFile = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL);
        f->wal = flags & SQLITE_OPEN_WAL;
        const QString path = name ? SystemFiles::pathOf(name) : QString();
        const bool recorded = self->opening(path);
        const bool existed = recorded && SystemFiles::exists(path);
        const int rc = self->m_real->xOpen(self->m_real, name, f->real, flags, outFlags);
        f->recorded = recorded && rc == SQLITE_OK ? self->opened(path, existed) : -1;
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
                SystemFiles::setIoError();
                return SQLITE_IOERR_READ;
            }
            return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
        };
        f->methods.xWrite = [](sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
            FaultyDisk *disk = of(file);
            if (disk && watched(file) && take(disk->writeFailures)) {
                ++disk->writesFailed;
                SystemFiles::setIoError();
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
                SystemFiles::setIoError();
                return SQLITE_IOERR_FSYNC;
            }
            if (!disk || !SystemFiles::SqliteSyncsSeenInVfs)
                return real(file)->pMethods->xSync(real(file), flags);
            if (isWal(file) && disk->walSyncFails()) {
                SystemFiles::setIoError();
                return SQLITE_IOERR_FSYNC;
            }
            const Sync sync = disk->sqliteSyncBegins(recordedAs(file));
            const int rc = real(file)->pMethods->xSync(real(file), flags);
            disk->syncEnds(sync, rc == SQLITE_OK);
            return rc;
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

    // SQLite deletes its WAL and its journals itself.
    static int remove(sqlite3_vfs *vfs, const char *name, int syncDir)
    {
        auto *self = static_cast<FaultyDisk *>(vfs->pAppData);
        const QString path = name ? SystemFiles::pathOf(name) : QString();
        self->entriesMayChange(path);
        const int rc = self->m_real->xDelete(self->m_real, name, syncDir);
        self->entriesMayChange(path);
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
    QString m_folder;
    DiskRecord m_record;
    // The file each of the system's numbers stands for now.
    std::map<SystemFiles::Id, int> m_ids;
    // The folder's entries as last seen.
    QMap<QString, int> m_entries;
};

#ifdef Q_OS_WIN

// The program's own, from filesync_win.cpp built into the test under these
// names (tests/delivery/CMakeLists.txt): the test's syncFileData() and
// syncFolder() below take the place of the store's, record, and call them.
int programSyncFileData(const QString &path);
int programSyncFolder(const QString &path);

int syncFileData(const QString &path)
{
    FaultyDisk *disk = FaultyDisk::current();
    SystemFiles::Id id {};
    // A file that is not there is not synced (filesync.h).
    if (!disk || !SystemFiles::idOf(path, &id))
        return programSyncFileData(path);
    if (path.endsWith(QLatin1String("-wal")) && disk->walSyncFails())
        return ERROR_IO_DEVICE;
    const FaultyDisk::Sync sync = disk->syncBegins(QDir::cleanPath(QFileInfo(path).absoluteFilePath()), id, false);
    const int result = programSyncFileData(path);
    disk->syncEnds(sync, result == 0);
    return result;
}

// It does nothing to the disk; the store has just made, renamed or removed
// entries of the folder, which are seen here.
int syncFolder(const QString &path)
{
    if (FaultyDisk *disk = FaultyDisk::current())
        disk->folderMayHaveChanged(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    return programSyncFolder(path);
}

#else

// A sync of the system's, and what the record makes of it.
inline int recordedSync(FaultyDisk *disk, int fd, int (*realSync)(int))
{
    QString path;
    SystemFiles::Id id {};
    bool folder = false;
    const FaultyDisk::Sync sync = disk && disk->recording() && SystemFiles::describe(fd, &path, &id, &folder)
        ? disk->syncBegins(path, id, folder)
        : FaultyDisk::Sync();
    const int result = realSync(fd);
    if (disk)
        disk->syncEnds(sync, result == 0);
    return result;
}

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
    if (disk && wal && disk->walSyncFails()) {
        errno = EIO;
        return -1;
    }
    return recordedSync(disk, fd, realSync);
}

// The program syncs a folder with fsync().
extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static const auto realSync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
    return recordedSync(FaultyDisk::current(), fd, realSync);
}

// Qt renames and removes files with these.
extern "C" int rename(const char *from, const char *to) noexcept
{
    using Rename = int (*)(const char *, const char *);
    static const auto realRename = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    FaultyDisk *disk = FaultyDisk::current();
    if (disk && disk->recording() && from)
        disk->entriesMayChange(QFile::decodeName(from));
    const int result = realRename(from, to);
    if (disk && disk->recording() && to)
        disk->entriesMayChange(QFile::decodeName(to));
    return result;
}

extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) noexcept
{
    using Rename = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto realRename = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat2"));
    FaultyDisk *disk = FaultyDisk::current();
    if (disk && disk->recording() && from)
        disk->entriesMayChange(QFile::decodeName(from));
    const int result = realRename(fromDir, from, toDir, to, flags);
    if (disk && disk->recording() && to)
        disk->entriesMayChange(QFile::decodeName(to));
    return result;
}

extern "C" int unlink(const char *path) noexcept
{
    using Unlink = int (*)(const char *);
    static const auto realUnlink = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
    FaultyDisk *disk = FaultyDisk::current();
    if (disk && disk->recording() && path)
        disk->entriesMayChange(QFile::decodeName(path));
    const int result = realUnlink(path);
    if (disk && disk->recording() && path)
        disk->entriesMayChange(QFile::decodeName(path));
    return result;
}

#endif
