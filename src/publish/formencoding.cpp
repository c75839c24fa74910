#include "formencoding.h"

#include "common/perthread.h"

#include <cstdint>
#include <cstring>

namespace {

// What each byte becomes, padded to four bytes so that it can be stored with
// one write whatever it is: kept as it is, a plus sign, or "%XX".
struct ByteCodes
{
    char text[256][4];
    unsigned char length[256];
    constexpr ByteCodes()
        : text()
        , length()
    {
        const char hex[] = "0123456789ABCDEF";
        for (int c = 0; c < 256; ++c) {
            const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*'
                || c == '-' || c == '.' || c == '_';
            if (kept) {
                text[c][0] = char(c);
                length[c] = 1;
            } else if (c == ' ') {
                text[c][0] = '+';
                length[c] = 1;
            } else {
                text[c][0] = '%';
                text[c][1] = hex[c >> 4];
                text[c][2] = hex[c & 15];
                length[c] = 3;
            }
        }
    }
};

constexpr ByteCodes byteCodes;

struct FormScratch;

} // namespace

QByteArray formEncode(const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    QByteArray encoded;
    appendFormEncoded(encoded, utf8.constData(), utf8.size());
    return encoded;
}

void appendFormEncoded(QByteArray &out, const char *utf8, qsizetype size)
{
    // Encoded once into a scratch buffer of the worst case, kept by the
    // thread, then copied into one allocation of the exact size: a 30 KB
    // document neither grows its body piece by piece nor holds three times
    // its room while it waits to be sent.
    QByteArray &scratch = perThread<QByteArray, FormScratch>();
    if (scratch.size() < 3 * size + 4)
        scratch.resize(int(3 * size + 4));
    char *const first = scratch.data();
    char *o = first;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8);
    for (const auto *const end = p + size; p < end; ++p) {
        std::memcpy(o, byteCodes.text[*p], 4);
        o += byteCodes.length[*p];
    }
    out.reserve(int(out.size() + (o - first)));
    out.append(first, int(o - first));
    // A rare huge value must not keep its scratch room for good.
    if (scratch.size() > 4 * 1024 * 1024)
        scratch = QByteArray();
}
