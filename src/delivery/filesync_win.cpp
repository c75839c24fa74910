#include "filesync.h"

#include <QDir>

#include <windows.h>

int syncFileData(const QString &path)
{
    // Opened beside SQLite's own handle, which shares reading and writing;
    // sharing deletion too lets SQLite remove the file meanwhile.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                    GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : int(error);
    }
    // Writes the file's cached data and metadata through to the disk, as
    // SQLite's own sync does on Windows.
    const int result = FlushFileBuffers(file) ? 0 : int(GetLastError());
    CloseHandle(file);
    return result;
}

int syncFolder(const QString &path)
{
    // NTFS commits the creation and the renaming of a file to its own
    // journal; Windows has no call that syncs a folder's entries (SQLite
    // makes none there either).
    Q_UNUSED(path)
    return 0;
}
