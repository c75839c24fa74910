#pragma once

#include <QString>

#include <functional>

class QObject;

// The web-site password in the platform credential store (the Secret Service
// on Linux, the Credential Manager on Windows), in the one entry that belongs to this application. Nothing here
// waits: a keyring that asks the desktop to unlock it may answer only once
// the operator did, or never. Each call returns at once and its outcome comes
// later through the event loop, unless `context` has gone by then. There is
// no clear text fallback: when the store cannot be used, the caller gets the
// reason and nothing is written anywhere.
//
// The store answers one question at a time, in the order they were put: of
// two writes, the later one is what it keeps, and a read put after a write
// sees what was written.
class PasswordStore
{
public:
    struct Result
    {
        enum Outcome { Done, NotFound, Failed };
        Outcome outcome = Failed;
        QString password; // what was read, for Done
        QString error; // why the store could not be used, for Failed
        bool ok() const { return outcome == Done; }
    };
    using Answer = std::function<void(const Result &)>;

    // The entry's service and key.
    static QString service();
    static QString key();

    static void read(QObject *context, Answer answer);
    static void write(const QString &password, QObject *context, Answer answer);
};
