#include "documentbacklog.h"

#include <QMutexLocker>

#include <utility>

DocumentBacklog::DocumentBacklog(int limit)
    : m_limit(limit > 0 ? limit : 1)
{
}

void DocumentBacklog::setOnRoom(std::function<void()> onRoom)
{
    QMutexLocker lock(&m_onRoomMutex);
    m_onRoom = std::move(onRoom);
}

void DocumentBacklog::add()
{
    m_count.fetchAndAddOrdered(1);
}

bool DocumentBacklog::holdIfFull()
{
    if (m_count.loadAcquire() < m_limit)
        return false;
    // A full barrier between the flag and the second look (the publisher
    // does the same between its count and the flag): one of the two sides
    // sees the other's write.
    m_held.fetchAndStoreOrdered(1);
    // The publisher may have made room between the first look and the flag,
    // and seen no flag: look again, or the link would wait for a call that
    // never comes.
    if (m_count.loadAcquire() < m_limit) {
        m_held.fetchAndStoreOrdered(0);
        return false;
    }
    return true;
}

void DocumentBacklog::remove()
{
    const int left = m_count.fetchAndSubOrdered(1) - 1;
    if (left > m_limit / 2 || !m_held.testAndSetOrdered(1, 0))
        return;
    QMutexLocker lock(&m_onRoomMutex);
    if (m_onRoom)
        m_onRoom();
}
