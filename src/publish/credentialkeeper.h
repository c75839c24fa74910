#pragma once

// The account's password in the credential store: asks the store, moves an
// earlier run's clear copy into it, and times how long documents wait for
// it, as CredentialState's rules decide.

#include "credentialstate.h"
#include "passwordstore.h"

#include <QObject>
#include <QString>

class QTimer;

class CredentialKeeper : public QObject
{
    Q_OBJECT

public:
    // How long documents wait for a store that does not answer, unless
    // setWait() says otherwise.
    static constexpr int DefaultWaitMs = 15000;

    explicit CredentialKeeper(QObject *parent = nullptr);

    QString password() const { return m_state.password(); }
    bool busy() const { return m_state.busy(); }

    // Asks the store for the kept password; a clear copy that an earlier
    // run left in the settings stands for it meanwhile. The window shows
    // at once: the kept password follows through passwordRead().
    void start();
    // The operator typed a password: the store keeps it, and a clear copy
    // of an earlier run goes.
    void setPassword(const QString &password);
    // Whether documents wait for the password, as the delivery is told now.
    // The wait's time runs while they do.
    bool deliveryWaits();
    void setWait(int ms);

signals:
    void busyChanged(bool busy);
    // The store told the kept password, which is the account's now.
    void passwordRead(QString password);
    // Whether documents wait changed since the delivery was told, or the
    // wait ran out: the delivery is to be told again.
    void deliveryWaitChanged();
    // A status line for the operator.
    void log(QString line);

private:
    void entryRead(const PasswordStore::Result &stored);
    void moveClearCopy();
    void passwordWritten(const PasswordStore::Result &stored);
    void answered();
    void waitOver();
    void busyMayHaveChanged(bool wasBusy);

    CredentialState m_state;
    QTimer *m_wait;
};
