#pragma once

#include <QString>

// The web-site password in the platform credential store (the Secret Service
// on Linux), in the one entry that belongs to this application. Every call
// waits for the store, but never longer than the given time: a keyring that
// asks the desktop to unlock it may otherwise never answer. There is no clear
// text fallback: when the store cannot be used, the caller gets the reason
// and nothing is written anywhere.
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

    static constexpr int DefaultWaitMs = 15000;

    explicit PasswordStore(int waitMs = DefaultWaitMs);

    // The entry's service and key.
    static QString service();
    static QString key();

    Result read() const;
    Result write(const QString &password) const;

private:
    int m_waitMs;
};
