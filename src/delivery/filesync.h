#pragma once

#include <QString>

// Makes what was written to a file, or a folder's entries, durable on the
// disk, with the platform's own call. Each returns 0, or the system's error
// code (errno on Unix, GetLastError() on Windows, both worded by
// qt_error_string()). A path that does not exist is no error: there is
// nothing of it to make durable.

// The file's data, and of its metadata what reading the data back needs.
int syncFileData(const QString &path);

// The folder's entries: a file made or renamed in it since is found after a
// power cut.
int syncFolder(const QString &path);
