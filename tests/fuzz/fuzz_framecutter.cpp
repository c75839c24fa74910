// Differential fuzzing of the frame cutter against the plain rules taken one
// byte at a time, with a small bound so that oversized frames are frequent.

#include "link/framecutter.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

// What cutting a stream comes to: the finished frames in order, how many went past the bound, and
// the bytes of the frame still open.
struct Cut
{
    QList<QByteArray> frames;
    int oversized = 0;
    QByteArray pending;
};

Cut byteAtATime(const char *data, size_t size, qsizetype bound)
{
    Cut cut;
    bool skipping = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (skipping) {
            // The terminator of an oversized frame ends the skipping and yields no frame of its
            // own.
            skipping = c != '\x04';
        } else if (c == '\x04') {
            cut.frames << cut.pending;
            cut.pending.clear();
        } else if (c != '\n') {
            // The size is tested before the byte is added, so a frame of exactly the bound passes.
            // With a bound of 4, "[12]" is kept, while the fifth byte of "[123]" drops the frame
            // and counts it once.
            if (cut.pending.size() == bound) {
                ++cut.oversized;
                skipping = true;
                cut.pending.clear();
            } else {
                cut.pending.append(c);
            }
        }
    }
    return cut;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype bound = 1 + bytes[0] % 64;
    // The block is 1 to 97 bytes long, never 0, which would keep the loop below from advancing.
    const size_t block = 1 + bytes[1] % 97;
    const char *data = reinterpret_cast<const char *>(bytes + 2);
    size -= 2;

    FrameCutter cutter(bound);
    Cut cut;
    for (size_t at = 0; at < size; at += block) {
        cutter.feed(
            data + at, qsizetype(qMin(block, size - at)),
            [&](const QByteArray &frame) {
                check(frame.size() <= bound && !frame.contains('\n') && !frame.contains('\x04'));
                cut.frames << frame;
            },
            [&](qsizetype) { ++cut.oversized; });
        check(cutter.pending().size() <= bound);
    }
    const Cut expected = byteAtATime(data, size, bound);
    check(cut.frames == expected.frames);
    check(cut.oversized == expected.oversized);
    // The unfinished rest must agree too, or a difference would stay hidden until a later
    // terminator.
    check(cutter.pending() == expected.pending);
    return 0;
}
