/*
 * Puts questions to the credential store and feeds the answers to CredentialState, which decides
 * what follows. A question is counted there before it is asked and ends in answered(), so busy()
 * holds until the last answer. When an answer or the timer changes whether documents wait,
 * deliveryWaitChanged() asks the owner to call deliveryWaits() again, and that call starts or
 * stops the timer.
 */
#include "credentialkeeper.h"

#include <QDebug>
#include <QSettings>
#include <QTimer>

namespace {

// Where earlier runs kept the password in clear.
const QString ClearCopyKey = QStringLiteral("password");

} // namespace

CredentialKeeper::CredentialKeeper(QObject *parent)
    : QObject(parent)
    , m_wait(new QTimer(this))
{
    m_wait->setSingleShot(true);
    m_wait->setInterval(DefaultWaitMs);
    connect(m_wait, &QTimer::timeout, this, &CredentialKeeper::waitOver);
}

void CredentialKeeper::setWait(int ms)
{
    m_wait->setInterval(ms);
}

void CredentialKeeper::start()
{
    QString clearCopy;
    {
        QSettings settings;
        if (settings.contains(ClearCopyKey)) {
            clearCopy = settings.value(ClearCopyKey).toString();
            if (clearCopy.isEmpty())
                settings.remove(ClearCopyKey);
        }
    }
    const bool wasBusy = m_state.busy();
    m_state.reading(clearCopy);
    busyMayHaveChanged(wasBusy);
    PasswordStore::read(this, [this](const PasswordStore::Result &stored) { entryRead(stored); });
}

void CredentialKeeper::entryRead(const PasswordStore::Result &stored)
{
    if (stored.outcome == PasswordStore::Result::Failed)
        qDebug().noquote()
            << QStringLiteral("Credential store unavailable, the password will not be kept: %1").arg(stored.error);
    switch (m_state.read(stored)) {
    case CredentialState::AfterRead::Keep:
        break;
    case CredentialState::AfterRead::MoveClearCopy:
        // The write is counted before answered() closes the read: the open questions go 1, 2, 1,
        // so busyChanged() does not flicker between the two.
        moveClearCopy();
        break;
    case CredentialState::AfterRead::TakeStored:
        emit passwordRead(m_state.password());
        break;
    }
    answered();
}

void CredentialKeeper::moveClearCopy()
{
    const bool wasBusy = m_state.busy();
    m_state.movingClearCopy();
    busyMayHaveChanged(wasBusy);
    PasswordStore::write(m_state.clearCopy(), this, [this](const PasswordStore::Result &moved) {
        // On failure the clear copy stays in the settings, and the next start can try again.
        if (moved.ok())
            QSettings().remove(ClearCopyKey);
        else
            qDebug().noquote() << QStringLiteral("Credential store refused the kept password: %1").arg(moved.error);
        answered();
    });
}

void CredentialKeeper::setPassword(const QString &password)
{
    // Jobs run one after the other: the last password typed is the one the
    // store keeps.
    const bool wasBusy = m_state.busy();
    m_state.typed(password);
    busyMayHaveChanged(wasBusy);
    PasswordStore::write(password, this, [this](const PasswordStore::Result &stored) { passwordWritten(stored); });
    // A clear copy left by an earlier run would otherwise win over the new
    // password at the next start, also when the store cannot take the new
    // one: the operator typed it to replace the old.
    QSettings().remove(ClearCopyKey);
}

void CredentialKeeper::passwordWritten(const PasswordStore::Result &stored)
{
    // Must come before answered(), which checks whether documents still wait: with one write
    // pending the count drops to 0 here, and the delivery can then be told to go on.
    m_state.written();
    if (!stored.ok()) {
        qDebug().noquote()
            << QStringLiteral("Credential store unavailable, the password will not be kept: %1").arg(stored.error);
        emit log(QStringLiteral("Trousseau indisponible: le mot de passe ne sera pas conservé après cette session."));
    }
    answered();
}

void CredentialKeeper::answered()
{
    const bool wasBusy = m_state.busy();
    m_state.answered();
    busyMayHaveChanged(wasBusy);
    // An answer can also renew the wait: if two writes were pending when the time ran out, the
    // first answer leaves one, and documents wait again.
    if (m_state.deliveryOutdated())
        emit deliveryWaitChanged();
}

void CredentialKeeper::waitOver()
{
    qDebug().noquote() << QStringLiteral("No answer from the credential store within %1 ms, documents go without it")
                              .arg(m_wait->interval());
    m_state.waitOver();
    emit deliveryWaitChanged();
}

bool CredentialKeeper::deliveryWaits()
{
    const bool waits = m_state.tellDelivery();
    // A wait already running is left alone: restarting it at each call would push its end back,
    // and a silent store could hold documents longer than the interval.
    if (!waits)
        m_wait->stop();
    else if (!m_wait->isActive())
        m_wait->start();
    return waits;
}

void CredentialKeeper::busyMayHaveChanged(bool wasBusy)
{
    if (m_state.busy() != wasBusy)
        emit busyChanged(m_state.busy());
}
