/*
 * Gives the class empty slots: calling them changes no state and emits nothing.
 */
#include "merlox.h"

MERLOX::MERLOX() = default;

MERLOX::~MERLOX() = default;

void MERLOX::onServerAddressChanged(QString host, int port)
{
    Q_UNUSED(host)
    Q_UNUSED(port)
}

void MERLOX::connectToServer() {}

void MERLOX::disconnectFromServer() {}
