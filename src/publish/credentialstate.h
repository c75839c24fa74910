#pragma once

// The account's password on its way to and from the credential store, as
// pure rules: which password the account goes with meanwhile, whether the
// store is busy, and whether documents wait for it.
//
// Documents wait while the store writes a password the operator has just
// typed, and at start while it has not told the kept one and nothing else
// stands for it: sent meanwhile, they would carry a password the operator
// replaced, or none at all. They wait no longer once the wait ran out (a
// keyring that asks the desktop to unlock it may never answer), and wait
// again once the store answers again.
//
// An earlier run kept the password in clear in the settings: that copy
// stands for the password until the store holds it, and goes only then, so
// that no run loses it.

#include "passwordstore.h"

#include <QString>

class CredentialState
{
public:
    // What becomes of the entry the store told at start.
    enum class AfterRead {
        // What the account has stands: a password typed meanwhile, or none
        // kept anywhere, or a store that could not be used.
        Keep,
        // The earlier run's clear copy is to be written into the store.
        MoveClearCopy,
        // The kept password is the account's now.
        TakeStored,
    };

    // The password the account goes with.
    QString password() const { return m_password; }
    // The earlier run's clear copy; empty when there is none.
    QString clearCopy() const { return m_clearCopy; }
    // The store has questions it has not answered.
    bool busy() const { return m_questions > 0; }
    // Documents wait for the password.
    bool documentsWait() const;
    // Whether documents wait is not what the delivery was last told.
    bool deliveryOutdated() const { return documentsWait() != m_deliveryWaits; }

    // At start, the store is asked for its entry; `clearCopy` (empty: none)
    // stands for the password meanwhile.
    void reading(const QString &clearCopy);
    // The store told its entry; the question counts until answered().
    AfterRead read(const PasswordStore::Result &stored);
    // The store is asked to take the clear copy.
    void movingClearCopy();
    // The operator typed a password, which the store is asked to keep: it
    // replaces the clear copy, and the entry read at start comes too late
    // to count.
    void typed(const QString &password);
    // The store answered the write of a typed password; the question counts
    // until answered().
    void written();
    // The store answered a question.
    void answered();
    // The store did not answer in time: documents go without it.
    void waitOver();
    // Whether documents wait, as the delivery is told now.
    bool tellDelivery();

private:
    QString m_password;
    QString m_clearCopy;
    int m_questions = 0; // asked and not yet answered
    bool m_readPending = false;
    int m_writesPending = 0;
    bool m_passwordTyped = false;
    bool m_waitOver = false;
    bool m_deliveryWaits = false;
};
