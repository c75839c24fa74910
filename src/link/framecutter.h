#pragma once

#include <QByteArray>

#include <cstring>

// Cuts the scoring server's byte stream into frames. A frame ends at the byte
// 0x04; every 0x0A is dropped wherever it stands; every other byte belongs to
// the frame. The structure of the JSON text plays no part.
//
// Bytes come in blocks, as the socket hands them over, and the terminators
// and line feeds are found with a block scan: a fast server must not cost a
// call per byte.
//
// The frame being received is bounded: a peer that never sends the
// terminator must not grow it without end. A frame that passes the bound is
// dropped at once, its remaining bytes up to its terminator are skipped, and
// the next frame is cut as usual.
class FrameCutter
{
public:
    // Far above any real document (a ranking of a large event is tens of KB).
    static constexpr qsizetype DefaultMaxFrameSize = 64 * 1024 * 1024;

    explicit FrameCutter(qsizetype maxFrameSize = DefaultMaxFrameSize)
        : m_maxFrameSize(maxFrameSize)
    {
    }

    // Cuts `size` bytes at `data`. For every frame completed in the block,
    // in stream order, calls onFrame(const QByteArray &frame); the cutter is
    // already empty then, so onFrame may feed or clear it. For a frame that
    // passes the bound, calls onOversize(qsizetype bytesSoFar) once, when it
    // does.
    template<typename OnFrame, typename OnOversize>
    void feed(const char *data, qsizetype size, OnFrame &&onFrame, OnOversize &&onOversize)
    {
        const char *p = data;
        const char *const end = data + size;
        while (p < end) {
            const char *eot = static_cast<const char *>(std::memchr(p, '\x04', size_t(end - p)));
            const char *stop = eot ? eot : end;
            if (m_skipping) {
                m_skipped += stop - p;
            } else if (!append(p, stop)) {
                m_skipping = true;
                onOversize(m_skipped);
            }
            if (!eot)
                return;
            p = eot + 1;
            if (m_skipping) {
                m_skipping = false;
                m_skipped = 0;
                continue;
            }
            QByteArray frame;
            frame.swap(m_buffer);
            onFrame(frame);
        }
    }

    // Forgets the frame being received, dropped or not.
    void clear();

    // The bytes of the unfinished frame (line feeds already dropped).
    const QByteArray &pending() const { return m_buffer; }
    // True while the rest of an oversized frame is being skipped.
    bool isSkipping() const { return m_skipping; }
    qsizetype maxFrameSize() const { return m_maxFrameSize; }

private:
    // Appends [from, to) without its line feeds; false, with the frame
    // forgotten, when that would pass the bound.
    bool append(const char *from, const char *to);

    QByteArray m_buffer;
    qsizetype m_maxFrameSize;
    qsizetype m_skipped = 0;
    bool m_skipping = false;
};
