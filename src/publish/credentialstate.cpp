#include "credentialstate.h"

bool CredentialState::documentsWait() const
{
    if (m_waitOver)
        return false;
    return m_writesPending > 0 || (m_readPending && !m_passwordTyped && m_password.isEmpty());
}

void CredentialState::reading(const QString &clearCopy)
{
    m_clearCopy = clearCopy;
    if (!m_clearCopy.isEmpty())
        m_password = m_clearCopy;
    m_readPending = true;
    ++m_questions;
}

CredentialState::AfterRead CredentialState::read(const PasswordStore::Result &stored)
{
    m_readPending = false;
    // What the operator typed meanwhile stands, and it replaced the clear
    // copy too.
    if (m_passwordTyped)
        return AfterRead::Keep;
    // The clear copy goes only once the credential store holds the
    // password.
    if (!m_clearCopy.isEmpty())
        return stored.outcome != PasswordStore::Result::Failed ? AfterRead::MoveClearCopy : AfterRead::Keep;
    if (!stored.ok())
        return AfterRead::Keep;
    m_password = stored.password;
    return AfterRead::TakeStored;
}

void CredentialState::movingClearCopy()
{
    ++m_questions;
}

void CredentialState::typed(const QString &password)
{
    ++m_writesPending;
    ++m_questions;
    m_clearCopy.clear();
    m_passwordTyped = true;
    m_password = password;
}

void CredentialState::written()
{
    --m_writesPending;
}

void CredentialState::answered()
{
    --m_questions;
    // The store answers again: a later question is waited for again.
    m_waitOver = false;
}

void CredentialState::waitOver()
{
    m_waitOver = true;
}

bool CredentialState::tellDelivery()
{
    m_deliveryWaits = documentsWait();
    return m_deliveryWaits;
}
