#include "formencoding.h"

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
    // Counted first, so that a 30 KB document takes one allocation of the
    // exact size instead of growing piece by piece; one byte more for the
    // padding of the last store.
    const auto *p = reinterpret_cast<const unsigned char *>(utf8);
    qsizetype encodedSize = 0;
    for (qsizetype i = 0; i < size; ++i)
        encodedSize += byteCodes.length[p[i]];
    const qsizetype start = out.size();
    out.reserve(int(start + encodedSize + 3));
    out.resize(int(start + encodedSize + 3));
    char *o = out.data() + start;
    for (const auto *const end = p + size; p < end; ++p) {
        std::memcpy(o, byteCodes.text[*p], 4);
        o += byteCodes.length[*p];
    }
    out.resize(int(start + encodedSize));
}
