#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windef.h>
// After windef.h, whose types it takes.
#include <winbase.h>
#endif

// Whether this Windows program runs under Wine rather than Windows: a few
// rows cannot be shown there, where a system library does less than
// Windows' own, and say so.
inline bool runsUnderWine()
{
#ifdef Q_OS_WIN
    return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}
