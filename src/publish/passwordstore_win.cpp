#include "passwordstore.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

#include <windows.h>
#include <wincred.h>

// The Windows Credential Manager: one generic credential of this user on this
// machine, named after the service, the key as its user name, the password's
// UTF-8 bytes as its secret. The manager answers at once, so each call does
// its work in place; the answer still goes through the event loop, as the
// contract wants, and answers leave in the order the calls came.

namespace {

std::wstring targetName()
{
    return PasswordStore::service().toStdWString();
}

QString describe(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                                | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                             : QStringLiteral("error %1").arg(error);
    if (text)
        LocalFree(text);
    return QStringLiteral("Windows Credential Manager: %1").arg(message);
}

void answerLater(QObject *context, PasswordStore::Answer answer, PasswordStore::Result result)
{
    QMetaObject::invokeMethod(
            context, [answer = std::move(answer), result = std::move(result)] { answer(result); },
            Qt::QueuedConnection);
}

} // namespace

void PasswordStore::read(QObject *context, Answer answer)
{
    Result result;
    PCREDENTIALW credential = nullptr;
    const std::wstring target = targetName();
    if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        result.outcome = Result::Done;
        result.password = QString::fromUtf8(reinterpret_cast<const char *>(credential->CredentialBlob),
                                            int(credential->CredentialBlobSize));
        // The secret's bytes do not stay in freed memory.
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
    } else if (GetLastError() == ERROR_NOT_FOUND) {
        result.outcome = Result::NotFound;
    } else {
        result.outcome = Result::Failed;
        result.error = describe(GetLastError());
    }
    answerLater(context, std::move(answer), std::move(result));
}

void PasswordStore::write(const QString &password, QObject *context, Answer answer)
{
    QByteArray secret = password.toUtf8();
    std::wstring target = targetName();
    std::wstring user = key().toStdWString();

    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = DWORD(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    // This user on this machine: the password does not roam with a profile.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;

    Result result;
    if (CredWriteW(&credential, 0)) {
        result.outcome = Result::Done;
    } else {
        result.outcome = Result::Failed;
        result.error = describe(GetLastError());
    }
    SecureZeroMemory(secret.data(), size_t(secret.size()));
    answerLater(context, std::move(answer), std::move(result));
}
