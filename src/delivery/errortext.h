#pragma once

#include <QString>

// The words of a C library error code (ENOSPC, EACCES, ENOTDIR...).
// qt_error_string() words the system's own codes, which are errno on Unix
// but Windows' own on Windows, where 28 (ENOSPC) reads "The printer is out of
// paper.": there the C runtime words them.
QString standardErrorText(int errnoCode);
