#include "compacttext.h"

#include "jsonescape.h"

// The reader's block scans for blanks and plain string bytes; every x86-64
// processor has SSE2.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <cstring>
#include <vector>

namespace {

class CompactWriter
{
public:
    explicit CompactWriter(qsizetype expected)
    {
        // The compact text is never longer than the frame: blanks go, an
        // escape never grows, numbers are copied.
        m_bytes.resize(qMax<qsizetype>(expected, 64));
        m_levels.reserve(16);
    }

    // The reader's handler interface.
    bool Null() { return scalar("null", 4); }
    bool Bool(bool b) { return b ? scalar("true", 4) : scalar("false", 5); }
    // Numbers come as their literal text (kParseNumbersAsStringsFlag).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        return plainInteger(text, length) && scalar(text, int(length));
    }
    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        if (m_levels.empty())
            return false;
        separate();
        if (m_valueIsType)
            m_dataType = QString::fromUtf8(text, int(length));
        m_valueIsType = false;
        return putString(text, length);
    }
    bool StartObject() { return open('{'); }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        Level &level = m_levels.back();
        for (rapidjson::SizeType i = 0; i < length; ++i) {
            if (static_cast<unsigned char>(text[i]) >= 0x80)
                return false;
        }
        // Members in strictly increasing order of their keys are the
        // library's order already; ASCII keys compare alike as bytes and as
        // UTF-16 units.
        if (level.count > 0) {
            const int order = std::memcmp(level.lastKey, text, qMin(level.lastKeyLength, length));
            if (order > 0 || (order == 0 && level.lastKeyLength >= length))
                return false;
        }
        level.lastKey = text;
        level.lastKeyLength = length;
        if (level.count > 0)
            put(',');
        ++level.count;
        m_valueIsType = m_levels.size() == 1 && length == 8 && std::memcmp(text, "dataType", 8) == 0;
        m_afterKey = true;
        if (!putString(text, length))
            return false;
        put(':');
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close('}'); }
    bool StartArray() { return open('['); }
    bool EndArray(rapidjson::SizeType) { return close(']'); }

    QByteArray takeText()
    {
        m_bytes.resize(m_used);
        return std::move(m_bytes);
    }
    QString takeDataType() { return std::move(m_dataType); }

private:
    struct Level
    {
        int count = 0;
        // In the frame's copy, which the reader decodes in place: it stays
        // valid for the whole reading.
        const char *lastKey = nullptr;
        rapidjson::SizeType lastKeyLength = 0;
    };

    // The library rewrites every other number form; integers of at most 15
    // digits (below 2^53) it writes back as they came.
    static bool plainInteger(const char *text, rapidjson::SizeType length)
    {
        rapidjson::SizeType at = text[0] == '-' ? 1 : 0;
        const rapidjson::SizeType digits = length - at;
        if (digits == 0 || digits > 15)
            return false;
        if (text[at] == '0' && (digits > 1 || at == 1))
            return false;
        for (; at < length; ++at) {
            if (text[at] < '0' || text[at] > '9')
                return false;
        }
        return true;
    }

    // The comma before an array's element; a member's value follows its key.
    void separate()
    {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        Level &level = m_levels.back();
        if (level.count > 0)
            put(',');
        ++level.count;
    }

    bool scalar(const char *text, int length)
    {
        if (m_levels.empty())
            return false;
        separate();
        m_valueIsType = false;
        std::memcpy(room(length), text, size_t(length));
        m_used += length;
        return true;
    }

    bool open(char bracket)
    {
        if (!m_levels.empty())
            separate();
        m_valueIsType = false;
        if (int(m_levels.size()) >= CompactTextLimits::MaxDepth)
            return false;
        m_levels.emplace_back();
        put(bracket);
        return true;
    }

    bool close(char bracket)
    {
        m_levels.pop_back();
        put(bracket);
        return true;
    }

    char *room(qsizetype n)
    {
        if (m_used + n > m_bytes.size())
            m_bytes.resize(qMax<qsizetype>(qsizetype(m_bytes.size()) * 2, m_used + n));
        return m_bytes.data() + m_used;
    }
    void put(char c)
    {
        *room(1) = c;
        ++m_used;
    }

    // As the library escapes: '"', '\\' and the control characters, the
    // rest as UTF-8. The frame's UTF-8 is checked here, on the one pass over
    // its strings: a sequence that is not well-formed, or a surrogate (which
    // can only come from a \u escape alone, and which the library writes as
    // an escape of its own), makes the pass decline.
    bool putString(const char *text, rapidjson::SizeType length)
    {
        // A U+FEFF at the start of a string is dropped by the library in
        // some forms and kept in others, and dropped from the type by
        // QString::fromUtf8: only the library's own reading gives its text.
        if (length >= 3 && std::memcmp(text, "\xef\xbb\xbf", 3) == 0)
            return false;
        char *o = room(qsizetype(6) * length + 2);
        char *const first = o;
        *o++ = '"';
        const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
        const unsigned char *const end = s + length;
        while (s != end) {
            const unsigned char c = *s;
            if (c >= 0x80) {
                const int n = wellFormed(s, end);
                if (n == 0)
                    return false;
                std::memcpy(o, s, size_t(n));
                o += n;
                s += n;
                continue;
            }
            ++s;
            if (c >= 0x20 && c != '"' && c != '\\') {
                *o++ = char(c);
                continue;
            }
            o = writeJsonEscape(o, c);
        }
        *o++ = '"';
        m_used += o - first;
        return true;
    }

    // The length of the well-formed UTF-8 sequence of a scalar value at `s`
    // (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF),
    // or 0.
    static int wellFormed(const unsigned char *s, const unsigned char *end)
    {
        const unsigned char c = s[0];
        const auto tail
            = [&](int i, unsigned char low, unsigned char high) { return s + i < end && s[i] >= low && s[i] <= high; };
        if (c >= 0xc2 && c <= 0xdf)
            return tail(1, 0x80, 0xbf) ? 2 : 0;
        if (c >= 0xe0 && c <= 0xef) {
            const unsigned char low = c == 0xe0 ? 0xa0 : 0x80;
            const unsigned char high = c == 0xed ? 0x9f : 0xbf;
            return tail(1, low, high) && tail(2, 0x80, 0xbf) ? 3 : 0;
        }
        if (c >= 0xf0 && c <= 0xf4) {
            const unsigned char low = c == 0xf0 ? 0x90 : 0x80;
            const unsigned char high = c == 0xf4 ? 0x8f : 0xbf;
            return tail(1, low, high) && tail(2, 0x80, 0xbf) && tail(3, 0x80, 0xbf) ? 4 : 0;
        }
        return 0;
    }

    QByteArray m_bytes;
    qsizetype m_used = 0;
    std::vector<Level> m_levels;
    QString m_dataType;
    bool m_valueIsType = false;
    bool m_afterKey = false;
};

} // namespace

bool compactTextFromFrame(const QByteArray &frame, CompactText *out)
{
    constexpr size_t KeptCopy = 1024 * 1024;
    // The reader decodes the strings in place, in a copy of the frame that
    // keeps its memory from frame to frame; UTF-8 is checked by the writer.
    constexpr unsigned Flags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    // The reader's block scans load 16 bytes at a time and may reach up to
    // 15 bytes past the ending NUL: the copy keeps that much room after it.
    constexpr size_t Spare = 1 + 16;
    thread_local std::vector<char> text;
    thread_local rapidjson::Reader reader;
    const size_t size = size_t(frame.size());
    // A NUL inside the frame would end the reading early.
    if (std::memchr(frame.constData(), '\0', size))
        return false;
    text.resize(size + Spare);
    std::memcpy(text.data(), frame.constData(), size);
    std::memset(text.data() + size, 0, Spare);
    CompactWriter writer(frame.size());
    rapidjson::InsituStringStream stream(text.data());
    const bool read = !reader.Parse<Flags>(stream, writer).IsError();
    // A rare large frame does not keep its memory for the rest of the run.
    if (text.capacity() > KeptCopy)
        std::vector<char>().swap(text);
    if (!read)
        return false;
    out->text = writer.takeText();
    out->dataType = writer.takeDataType();
    return true;
}
