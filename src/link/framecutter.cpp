/*
 * Gathers the bytes of one frame across blocks, leaving out line feeds. A block without any is
 * appended whole; otherwise the buffer is enlarged first, filled in place and trimmed at the end.
 * Past the bound, the buffer is emptied and m_skipped holds the count feed() reports.
 */
#include "framecutter.h"

#include <cstdint>

void FrameCutter::clear()
{
    m_buffer.clear();
    m_skipping = false;
    m_skipped = 0;
}

bool FrameCutter::append(const char *from, const char *to)
{
    if (!std::memchr(from, '\n', size_t(to - from))) {
        if (to - from > m_maxFrameSize - m_buffer.size()) {
            m_skipped = m_buffer.size() + (to - from);
            m_buffer.clear();
            return false;
        }
        m_buffer.append(from, int(to - from));
        return true;
    }

    // Pretty-printed text has a line feed every few dozen bytes: copying
    // eight bytes at a time, and byte by byte only around a line feed, beats
    // a search and an append per line.
    const qsizetype old = m_buffer.size();
    const qsizetype upTo = old + (to - from);
    // One byte beyond the bound is enough to show that the frame passed it.
    m_buffer.resize(int(qMin(upTo, m_maxFrameSize + 1)));
    char *out = m_buffer.data() + old;
    char *const outEnd = m_buffer.data() + m_buffer.size();
    const char *p = from;
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    while (to - p >= 8 && outEnd - out >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t x = word ^ (ones * '\n');
        // The XOR turns a line feed into a zero byte, and only a word with a zero byte leaves a
        // high bit: 0x00 - 1 gives 0xFF, masked to 0x80.
        if (((x - ones) & ~x & highs) == 0) {
            std::memcpy(out, &word, 8);
            out += 8;
        } else {
            for (int i = 0; i < 8; ++i) {
                *out = p[i];
                // A line feed is stored too, but the next byte overwrites it.
                out += p[i] != '\n';
            }
        }
        p += 8;
    }
    for (; p < to; ++p) {
        // Tested before the room, so line feeds after a full frame do not drop it.
        if (*p == '\n')
            continue;
        if (out == outEnd) {
            m_skipped = upTo;
            m_buffer.clear();
            return false;
        }
        *out++ = *p;
    }
    if (out - m_buffer.data() > m_maxFrameSize) {
        m_skipped = upTo;
        m_buffer.clear();
        return false;
    }
    m_buffer.resize(int(out - m_buffer.data()));
    return true;
}
