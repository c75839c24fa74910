#include "passwordstore.h"

// The Secret Service through QtKeychain.

#include <QObject>
#include <qt5keychain/keychain.h>

#include <utility>

namespace {

// The job belongs to no one and deletes itself once it is over: a job that
// waits on an unlock prompt outlives the one who asked, and the store must
// still be told the end of a write.
void run(QKeychain::Job *job, QObject *context, PasswordStore::Answer answer)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, context, [answer = std::move(answer)](QKeychain::Job *done) {
        PasswordStore::Result result;
        if (done->error() == QKeychain::NoError) {
            result.outcome = PasswordStore::Result::Done;
            if (auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(done))
                result.password = reader->textData();
        } else if (done->error() == QKeychain::EntryNotFound) {
            result.outcome = PasswordStore::Result::NotFound;
        } else {
            result.outcome = PasswordStore::Result::Failed;
            result.error = done->errorString();
        }
        answer(result);
    });
    job->start();
}

} // namespace

void PasswordStore::read(QObject *context, Answer answer)
{
    auto *job = new QKeychain::ReadPasswordJob(service());
    job->setKey(key());
    run(job, context, std::move(answer));
}

void PasswordStore::write(const QString &password, QObject *context, Answer answer)
{
    auto *job = new QKeychain::WritePasswordJob(service());
    job->setKey(key());
    job->setTextData(password);
    run(job, context, std::move(answer));
}
