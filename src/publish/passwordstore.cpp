#include "passwordstore.h"

#include "common/identity.h"

// The store itself is the platform's: passwordstore_unix.cpp (QtKeychain and
// the Secret Service) or passwordstore_win.cpp (the Credential Manager).

QString PasswordStore::service()
{
    return QString::fromLatin1(MerloxIdentity::ApplicationName);
}

QString PasswordStore::key()
{
    return QStringLiteral("password");
}
