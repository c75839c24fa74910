#include "framecutter.h"

void FrameCutter::clear()
{
    m_buffer.clear();
    m_skipping = false;
    m_skipped = 0;
}

bool FrameCutter::append(const char *from, const char *to)
{
    while (from < to) {
        const char *lf = static_cast<const char *>(std::memchr(from, '\n', size_t(to - from)));
        const char *stop = lf ? lf : to;
        const qsizetype run = stop - from;
        if (run > m_maxFrameSize - m_buffer.size()) {
            // Count what the frame had grown to, plus the rest of this
            // block up to the terminator, as skipped.
            m_skipped = m_buffer.size() + (to - from);
            m_buffer.clear();
            return false;
        }
        m_buffer.append(from, int(run));
        if (!lf)
            break;
        from = lf + 1;
    }
    return true;
}
