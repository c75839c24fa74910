#pragma once

#include <QString>

// What the platform's own tools find in the application's credential entry,
// read beside the program rather than through its PasswordStore: the Secret
// Service's secret-tool on Linux, the Credential Manager's CredReadW on
// Windows. Empty when there is no entry.

#ifdef Q_OS_WIN

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

inline QString lookUpCredentialEntry()
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(L"MERLOXCloud_qe", CRED_TYPE_GENERIC, 0, &credential))
        return GetLastError() == ERROR_NOT_FOUND ? QString() : QStringLiteral("<error %1>").arg(GetLastError());
    const QString user = QString::fromWCharArray(credential->UserName ? credential->UserName : L"");
    const QString secret = QString::fromUtf8(reinterpret_cast<const char *>(credential->CredentialBlob),
                                             int(credential->CredentialBlobSize));
    const DWORD persist = credential->Persist;
    CredFree(credential);
    if (user != QLatin1String("password"))
        return QStringLiteral("<user name %1>").arg(user);
    if (persist != CRED_PERSIST_LOCAL_MACHINE)
        return QStringLiteral("<persisted as %1>").arg(persist);
    return secret;
}

// Removes the application's entry, so that a test starts from a Credential
// Manager that keeps nothing for it, as from a Linux sandbox without a store.
inline void removeCredentialEntry()
{
    CredDeleteW(L"MERLOXCloud_qe", CRED_TYPE_GENERIC, 0);
}

#else

#include <QProcess>

inline QString lookUpCredentialEntry()
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("MERLOXCloud_qe"),
                QStringLiteral("user"), QStringLiteral("password")});
    if (!tool.waitForFinished(10000))
        return QStringLiteral("<no answer>");
    return QString::fromUtf8(tool.readAllStandardOutput());
}

#endif
