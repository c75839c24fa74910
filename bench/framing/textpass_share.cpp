// The share of a stream's frames that the link's text pass takes, for the
// whole-program bench's tables: reads the stream the scoring-server
// stand-in replays (documents ended by 0x04), cuts it with the link's frame
// cutter and asks compactTextFromFrame() of each frame, as the link does
// when the program only wants the compact text. The program's own run is
// not slowed by counting; its frames are these, byte for byte.
//
//   textpass_share STREAM [COUNT]
//
// Prints "TEXTPASS frames=N taken=M" for the first COUNT frames (all by
// default).

#include "common/compacttext.h"
#include "link/framecutter.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: textpass_share STREAM [COUNT]\n");
        return 2;
    }
    QFile file(args.at(1));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "textpass_share: cannot read %s\n", qPrintable(args.at(1)));
        return 1;
    }
    const long long limit = args.size() > 2 ? args.at(2).toLongLong() : 0;
    long long frames = 0;
    long long taken = 0;
    FrameCutter cutter;
    char block[64 * 1024];
    qint64 n;
    while ((limit == 0 || frames < limit) && (n = file.read(block, sizeof block)) > 0) {
        cutter.feed(
            block, n,
            [&](const QByteArray &frame) {
                if (limit > 0 && frames >= limit)
                    return;
                CompactText text;
                taken += compactTextFromFrame(frame, &text);
                ++frames;
            },
            [](qsizetype) {});
    }
    std::printf("TEXTPASS frames=%lld taken=%lld\n", frames, taken);
    return 0;
}
