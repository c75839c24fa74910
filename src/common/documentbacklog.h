#pragma once

#include <QAtomicInt>
#include <QMutex>

#include <functional>

// The documents that the link has handed to the publisher and that the
// publisher is not done with yet: waiting in the publisher's event queue,
// being posted, or waiting for the site's answer.
//
// A scoring server faster than the site, or a site that stops answering,
// would otherwise pile parsed documents and request bodies up in memory
// without end. While the backlog is full the link takes no more bytes from
// its socket, so the rest of the stream waits in the sockets' buffers and
// TCP slows the server down; nothing is dropped and the order is kept.
//
// Shared by two threads: the link adds and holds, the publisher removes.
class DocumentBacklog
{
public:
    // Enough to keep every connection of the HTTP client busy with a few
    // documents waiting behind them; a few MB for rankings of a large event.
    static constexpr int DefaultLimit = 32;

    explicit DocumentBacklog(int limit = DefaultLimit);

    int count() const { return m_count.loadAcquire(); }

    // Called from the publisher's thread once the backlog has room again
    // after the link held; it must hand over to the link's thread itself.
    void setOnRoom(std::function<void()> onRoom);

    // Link side: one more document handed over.
    void add();
    // Link side: true when the link must stop reading; onRoom is then called
    // once the backlog is down to half its limit.
    bool holdIfFull();

    // Publisher side: one document done with, posted and answered or never
    // posted at all.
    void remove();

private:
    const int m_limit;
    QAtomicInt m_count {0};
    QAtomicInt m_held {0};
    QMutex m_onRoomMutex;
    std::function<void()> m_onRoom;
};
