// Streams realistic 35 KB rankings through the frame cutter and the JSON
// parse, beside the JSON parse alone on the same documents, beside cutting
// one byte per call as a socket's getChar would, and through the cutter and
// the link's text pass (the library's parse and writing for the frames it
// declines), which is what the program's link does with each frame.

#include "common/compactjson.h"
#include "common/compacttext.h"
#include "documents.h"
#include "link/framecutter.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QVector>

#include <cstdio>

namespace {

constexpr int Documents = 300;
constexpr int Rounds = 9;
constexpr int Block = 64 * 1024; // what one read from the socket takes at most

struct Figure
{
    double seconds = 0;
    qint64 bytes = 0;
    int docs = 0;
};

void print(const char *what, const Figure &f)
{
    std::printf("%-34s %9.1f MB/s %9.0f docs/s %8.1f us/doc\n", what, f.bytes / f.seconds / 1e6, f.docs / f.seconds,
                f.seconds / f.docs * 1e6);
}

template<typename Run> void keepBest(Figure &best, Run run)
{
    QElapsedTimer t;
    t.start();
    Figure f = run();
    f.seconds = t.nsecsElapsed() / 1e9;
    if (best.seconds == 0 || f.seconds < best.seconds)
        best = f;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Compact documents as a server's serializer writes them (members in
    // declaration order, decimal averages); "--pretty" for indented ones
    // with line feeds, which the cutter has to drop; "--sorted" for the
    // simulator's former documents (members sorted, whole numbers).
    const bool pretty = app.arguments().contains(QStringLiteral("--pretty"));
    const bool sorted = app.arguments().contains(QStringLiteral("--sorted"));
    const EventDocuments::LineEnds lineEnds
        = pretty ? EventDocuments::LineEnds::LineFeed : EventDocuments::LineEnds::None;
    const EventDocuments event(128, 2026,
                               sorted ? EventDocuments::Scores::WholeNumbers : EventDocuments::Scores::WithDecimals);
    const EventDocuments::Style style = sorted ? EventDocuments::Style::Library : EventDocuments::Style::Serializer;
    QVector<QByteArray> docs;
    QByteArray stream;
    for (int i = 0; i < Documents; ++i) {
        docs << event.ranking(i + 1, lineEnds, style);
        stream += docs.last();
        stream += '\x04';
    }
    // The parse alone gets the documents as the cutter hands them out.
    QVector<QByteArray> cut;
    for (QByteArray d : docs)
        cut << d.replace('\n', QByteArray());
    std::printf("%d rankings of %d archers (%s%s), %.1f KB each on average, %.1f MB in all, blocks of %d KB\n",
                Documents, event.archerCount(),
                sorted ? "members sorted, whole numbers" : "as a serializer writes them", pretty ? ", indented" : "",
                stream.size() / 1024.0 / Documents, stream.size() / 1e6, Block / 1024);

    int sink = 0;
    const auto parseOnlyRun = [&] {
        Figure f;
        for (const QByteArray &d : cut) {
            const QJsonDocument doc = QJsonDocument::fromJson(d);
            sink += doc.isObject();
            f.bytes += d.size() + 1;
            ++f.docs;
        }
        return f;
    };

    const auto cutOnlyRun = [&] {
        Figure f;
        FrameCutter cutter;
        for (int at = 0; at < stream.size(); at += Block)
            cutter.feed(
                stream.constData() + at, qMin(Block, stream.size() - at),
                [&](const QByteArray &frame) {
                    sink += frame.size();
                    ++f.docs;
                },
                [](qsizetype) {});
        f.bytes = stream.size();
        return f;
    };

    const auto cutAndParseRun = [&] {
        Figure f;
        FrameCutter cutter;
        for (int at = 0; at < stream.size(); at += Block)
            cutter.feed(
                stream.constData() + at, qMin(Block, stream.size() - at),
                [&](const QByteArray &frame) {
                    const QJsonDocument doc = QJsonDocument::fromJson(frame);
                    sink += doc.isObject();
                    ++f.docs;
                },
                [](qsizetype) {});
        f.bytes = stream.size();
        return f;
    };

    // As the link takes a frame when only its compact text is wanted.
    int taken = 0;
    const auto cutAndTextRun = [&] {
        Figure f;
        FrameCutter cutter;
        taken = 0;
        for (int at = 0; at < stream.size(); at += Block)
            cutter.feed(
                stream.constData() + at, qMin(Block, stream.size() - at),
                [&](const QByteArray &frame) {
                    CompactText text;
                    if (compactTextFromFrame(frame, &text)) {
                        ++taken;
                    } else {
                        const QJsonDocument doc = QJsonDocument::fromJson(frame);
                        text.text = compactJson(doc);
                        text.dataType = documentDataType(doc);
                    }
                    sink += text.text.size() + text.dataType.size();
                    ++f.docs;
                },
                [](qsizetype) {});
        f.bytes = stream.size();
        return f;
    };

    const auto perByteRun = [&] {
        Figure f;
        QBuffer device(&stream);
        device.open(QIODevice::ReadOnly);
        QByteArray frame;
        char c;
        while (device.getChar(&c)) {
            if (c == '\x04') {
                const QJsonDocument doc = QJsonDocument::fromJson(frame);
                frame.clear();
                sink += doc.isObject();
                ++f.docs;
            } else if (c != '\n') {
                frame.append(c);
            }
        }
        f.bytes = stream.size();
        return f;
    };

    // Rounds interleave the four runs, and each keeps its best round: the
    // machine may be shared, and a run must not profit from a quiet moment
    // the others did not get.
    Figure parseOnly, cutOnly, cutAndParse, cutAndText, perByte;
    for (int r = 0; r < Rounds; ++r) {
        keepBest(parseOnly, parseOnlyRun);
        keepBest(cutOnly, cutOnlyRun);
        keepBest(cutAndParse, cutAndParseRun);
        keepBest(cutAndText, cutAndTextRun);
        keepBest(perByte, perByteRun);
    }

    if (cutAndParse.docs != Documents || parseOnly.docs != Documents || perByte.docs != Documents
        || cutAndText.docs != Documents || sink == 0) {
        std::fprintf(stderr, "documents lost\n");
        return 1;
    }
    print("JSON parse alone", parseOnly);
    print("frame cutter alone", cutOnly);
    print("frame cutter + JSON parse", cutAndParse);
    print("one getChar per byte + JSON parse", perByte);
    print("frame cutter + the link's text pass", cutAndText);
    std::printf("the text pass took %d of %d documents (%.1f%%); the others went through the library\n", taken,
                Documents, 100.0 * taken / Documents);
    const double overhead = (cutAndParse.seconds / parseOnly.seconds - 1) * 100;
    std::printf("framing adds %.1f%% to the parse alone (target: at most 10%%)\n", overhead);
    std::printf("the cutter's own work is %.1f%% of the parse alone\n", cutOnly.seconds / parseOnly.seconds * 100);
    std::printf("one getChar per byte adds %.1f%%\n", (perByte.seconds / parseOnly.seconds - 1) * 100);
    return 0;
}
