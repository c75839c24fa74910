/*
 * Turns the keychain library's asynchronous jobs into calls that return a result. read() and
 * write() set up a job and hand it to run(), which spins an event loop until the job finishes or
 * the guard timer fires. Other events of the calling thread are handled meanwhile, so its slots
 * may run before the call returns.
 */
#include "passwordstore.h"

#include "identity.h"

#include <QEventLoop>
#include <QTimer>
#include <qt5keychain/keychain.h>

namespace {

// Runs one job to its end, or until the wait is over. A job given up on is
// left to finish alone and delete itself: nothing listens to it any more.
PasswordStore::Result run(QKeychain::Job *job, int waitMs)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);

    PasswordStore::Result result;
    bool finished = false;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *done) {
        finished = true;
        if (done->error() == QKeychain::NoError) {
            result.outcome = PasswordStore::Result::Done;
            // A write job fails this cast and leaves the password empty.
            if (auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(done))
                result.password = reader->textData();
        } else if (done->error() == QKeychain::EntryNotFound) {
            result.outcome = PasswordStore::Result::NotFound;
        } else {
            result.outcome = PasswordStore::Result::Failed;
            result.error = done->errorString();
        }
        loop.quit();
    });
    guard.start(waitMs);
    job->start();
    // A job that finishes within start() has already called quit(), which does nothing on a loop
    // not yet running: exec() would then last until the guard fires.
    if (!finished)
        loop.exec();
    if (!finished) {
        // The handler refers to locals of this call, so a late answer must not reach it.
        QObject::disconnect(job, nullptr, &loop, nullptr);
        result.outcome = PasswordStore::Result::Failed;
        result.error = QStringLiteral("no answer from the credential store within %1 ms").arg(waitMs);
    }
    return result;
}

} // namespace

PasswordStore::PasswordStore(int waitMs)
    : m_waitMs(waitMs)
{
}

QString PasswordStore::service()
{
    return QString::fromLatin1(MerloxIdentity::ApplicationName);
}

QString PasswordStore::key()
{
    return QStringLiteral("password");
}

PasswordStore::Result PasswordStore::read() const
{
    auto *job = new QKeychain::ReadPasswordJob(service());
    job->setKey(key());
    return run(job, m_waitMs);
}

PasswordStore::Result PasswordStore::write(const QString &password) const
{
    auto *job = new QKeychain::WritePasswordJob(service());
    job->setKey(key());
    job->setTextData(password);
    return run(job, m_waitMs);
}
