#include "compacttext.h"

#include "jsonescape.h"
#include "perthread.h"

#include <QLocale>

// The reader's block scans for blanks and plain string bytes; every x86-64
// processor has SSE2.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// True when `d` is an integer that a qint64 holds exactly: the library's
// parser keeps such a number as an integer (convertDoubleTo in its
// parseNumber).
bool exactInt64(double d, qint64 *n)
{
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return false;
    *n = qint64(d);
    return double(*n) == d;
}

// How the library's compact writer writes a number it holds as a double or
// as an integer (valueToJson in its writer), with the very calls it makes.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Qt 5 writes integers as doubles too: in fixed notation when the magnitude
// is a whole number below 2^64, otherwise in the shorter of the two.
QByteArray writtenDouble(double d)
{
    const double magnitude = std::abs(d);
    const bool whole = magnitude < 18446744073709551616.0 && magnitude == std::floor(magnitude);
    return QByteArray::number(d, whole ? 'f' : 'g', QLocale::FloatingPointShortest);
}
QByteArray writtenInteger(qint64 n)
{
    return writtenDouble(double(n));
}
#else
QByteArray writtenDouble(double d)
{
    return QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
}
QByteArray writtenInteger(qint64 n)
{
    return QByteArray::number(n);
}
#endif

// The library's compact text for a number, from its literal as the frame
// has it: the steps of the library's parser (parseNumber), with the very
// conversions it calls on the same bytes, so the value is the one the
// library would hold, then its writer's. False when the parser rejects the
// literal (a magnitude beyond the doubles, or one that only rounds to 0).
bool libraryNumberText(const char *text, int length, QByteArray *out)
{
    const QByteArray literal = QByteArray::fromRawData(text, length);
    const char *const end = text + length;
    const char *const fraction = std::find(text, end, '.');
    const char *const exponent = std::find_if(text, end, [](char c) { return c == 'e' || c == 'E'; });
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    const bool integral = fraction == end && exponent == end;
#else
    // Qt 6 also tries a fraction of zeros as an integer first.
    const bool integral
        = exponent == end && std::all_of(fraction == end ? end : fraction + 1, end, [](char c) { return c == '0'; });
#endif
    qint64 integer = 0;
    if (integral) {
        bool ok = false;
        integer = literal.toLongLong(&ok);
        if (ok) {
            *out = writtenInteger(integer);
            return true;
        }
    }
    bool ok = false;
    const double d = literal.toDouble(&ok);
    if (!ok || !std::isfinite(d))
        return false;
    *out = exactInt64(d, &integer) ? writtenInteger(integer) : writtenDouble(d);
    return true;
}

// The library's text for the numbers met lately, by their literal. A
// server sends a ranking's averages again and again, unchanged until the
// archer shoots again, and each question to the library costs conversions
// and several allocations; the answer for a literal never changes.
class RememberedNumbers
{
public:
    // The library's text for the literal, valid until the next call; false
    // when its parser rejects the literal.
    bool text(const char *literal, int length, const char **text, int *textLength)
    {
        if (length > MaxLiteral)
            return answer(literal, length, text, textLength);
        Slot &slot = m_slots[hash(literal, length) % Slots];
        if (slot.literalLength != length || std::memcmp(slot.literal, literal, size_t(length)) != 0) {
            if (!answer(literal, length, text, textLength))
                return false;
            if (*textLength > MaxText)
                return true;
            slot.literalLength = quint8(length);
            std::memcpy(slot.literal, literal, size_t(length));
            slot.textLength = quint8(*textLength);
            std::memcpy(slot.text, *text, size_t(*textLength));
        }
        *text = slot.text;
        *textLength = slot.textLength;
        return true;
    }

private:
    static constexpr int Slots = 2048;
    // Long enough for every double's shortest text and every 64-bit integer.
    static constexpr int MaxLiteral = 25;
    static constexpr int MaxText = 28;

    struct Slot
    {
        // 0 while the slot is empty: a literal has at least one digit.
        quint8 literalLength = 0;
        quint8 textLength = 0;
        char literal[MaxLiteral];
        char text[MaxText];
    };

    bool answer(const char *literal, int length, const char **text, int *textLength)
    {
        if (!libraryNumberText(literal, length, &m_answer))
            return false;
        *text = m_answer.constData();
        *textLength = int(m_answer.size());
        return true;
    }

    // FNV-1a.
    static quint32 hash(const char *bytes, int length)
    {
        quint32 h = 2166136261u;
        for (int i = 0; i < length; ++i)
            h = (h ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
        return h;
    }

    Slot m_slots[Slots];
    QByteArray m_answer;
};

// Writes the compact text as the reader goes, in one buffer. An object's
// members are written in the frame's order and, when that is not the
// library's, put in its order once the object ends: their texts are already
// in the buffer, so only the object's own bytes move.
class CompactWriter
{
public:
    // One member of an object not yet ended.
    struct Member
    {
        // In the frame's copy, which the reader decodes in place: it stays
        // valid for the whole reading.
        const char *key;
        rapidjson::SizeType keyLength;
        // Its text, "key":value, in the buffer.
        qsizetype start;
        qsizetype end;
    };

    // Kept from frame to frame by the caller, so that a frame costs no
    // allocation for them once they have grown.
    struct Scratch
    {
        std::vector<Member> members;
        std::vector<char> objectText;
        // Made at the first number that is not a plain integer.
        std::unique_ptr<RememberedNumbers> numbers;
    };

    CompactWriter(qsizetype expected, Scratch *scratch)
        : m_members(scratch->members)
        , m_objectText(scratch->objectText)
        , m_numbers(scratch->numbers)
    {
        // The compact text is rarely longer than the frame: blanks go, an
        // escape never grows, and only a number the library writes longer
        // than the frame did grows the buffer.
        m_bytes.resize(qMax<qsizetype>(expected, 64));
        m_levels.reserve(16);
        m_members.clear();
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
        if (plainInteger(text, length))
            return scalar(text, int(length));
        if (!m_numbers)
            m_numbers.reset(new RememberedNumbers);
        const char *library = nullptr;
        int libraryLength = 0;
        return m_numbers->text(text, int(length), &library, &libraryLength) && scalar(library, libraryLength);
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
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // A lead byte of U+E000 to U+FFFF, and of the characters past
            // U+FFFF (well-formedness is checked as the key is written).
            level.keyAboveSurrogates |= c == 0xee || c == 0xef;
            level.keyPastFFFF |= c >= 0xf0;
        }
        if (level.count > 0) {
            Member &previous = m_members.back();
            previous.end = m_used;
            if (level.inOrder && !keyLess(previous.key, previous.keyLength, text, length))
                level.inOrder = false;
            put(',');
        }
        ++level.count;
        m_members.push_back({text, length, m_used, 0});
        m_valueIsType = m_levels.size() == 1 && length == 8 && std::memcmp(text, "dataType", 8) == 0;
        m_afterKey = true;
        if (!putString(text, length))
            return false;
        put(':');
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        if (!putMembersInOrder())
            return false;
        m_members.resize(m_levels.back().firstMember);
        return close('}');
    }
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
        // Where its members begin in m_members (objects only).
        size_t firstMember = 0;
        // Each key after the one before in the library's order so far.
        bool inOrder = true;
        // A key holds a character of U+E000 to U+FFFF (above the
        // surrogates), or one past U+FFFF.
        bool keyAboveSurrogates = false;
        bool keyPastFFFF = false;
    };

    // The library's order of keys: the order of their UTF-8 bytes, which is
    // that of their code points. Its parser compares two keys written
    // without escapes by their UTF-8 bytes, two keys with escapes by their
    // UTF-16 units, and one of each by code points; code points and UTF-16
    // units order two keys differently only where a character past U+FFFF
    // meets one of U+E000 to U+FFFF, which putMembersInOrder() declines.
    static bool keyLess(const char *a, rapidjson::SizeType aLength, const char *b, rapidjson::SizeType bLength)
    {
        const rapidjson::SizeType common = qMin(aLength, bLength);
        // Most keys of an object differ in their first byte.
        if (common > 0 && a[0] != b[0])
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        const int order = std::memcmp(a, b, common);
        return order < 0 || (order == 0 && aLength < bLength);
    }

    bool putMembersInOrder()
    {
        Level &level = m_levels.back();
        // Whether a key was escaped in the frame, which would decide between
        // the library's two orders, is not known here.
        if (level.keyPastFFFF && level.keyAboveSurrogates)
            return false;
        if (level.count == 0)
            return true;
        m_members.back().end = m_used;
        if (level.inOrder)
            return true;
        Member *const first = m_members.data() + level.firstMember;
        Member *const last = m_members.data() + m_members.size();
        const qsizetype from = first->start;
        std::sort(first, last,
                  [](const Member &a, const Member &b) { return keyLess(a.key, a.keyLength, b.key, b.keyLength); });
        // The library keeps one of members with the same key: with Qt 5,
        // which one depends on how its unstable sort moved them.
        for (Member *m = first + 1; m != last; ++m) {
            if (!keyLess(m[-1].key, m[-1].keyLength, m->key, m->keyLength))
                return false;
        }
        const size_t size = size_t(m_used - from);
        if (m_objectText.size() < size)
            m_objectText.resize(size);
        std::memcpy(m_objectText.data(), m_bytes.constData() + from, size);
        char *o = m_bytes.data() + from;
        for (const Member *m = first; m != last; ++m) {
            if (m != first)
                *o++ = ',';
            std::memcpy(o, m_objectText.data() + (m->start - from), size_t(m->end - m->start));
            o += m->end - m->start;
        }
        return true;
    }

    // Integers of at most 15 digits (below 2^53), without a leading zero or
    // a minus before 0, the library writes back as they came; the other
    // numbers are asked of libraryNumberText().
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
        m_levels.back().firstMember = m_members.size();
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
    // The members of the objects not yet ended, innermost last.
    std::vector<Member> &m_members;
    // A copy of an object's members while they are put in order.
    std::vector<char> &m_objectText;
    std::unique_ptr<RememberedNumbers> &m_numbers;
    QString m_dataType;
    bool m_valueIsType = false;
    bool m_afterKey = false;
};

// What a thread keeps from frame to frame.
struct FrameScratch
{
    std::vector<char> text;
    rapidjson::Reader reader;
    CompactWriter::Scratch scratch;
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
    FrameScratch &kept = perThread<FrameScratch>();
    std::vector<char> &text = kept.text;
    rapidjson::Reader &reader = kept.reader;
    CompactWriter::Scratch &scratch = kept.scratch;
    const size_t size = size_t(frame.size());
    // A NUL inside the frame would end the reading early.
    if (std::memchr(frame.constData(), '\0', size))
        return false;
    text.resize(size + Spare);
    std::memcpy(text.data(), frame.constData(), size);
    std::memset(text.data() + size, 0, Spare);
    CompactWriter writer(frame.size(), &scratch);
    rapidjson::InsituStringStream stream(text.data());
    const bool read = !reader.Parse<Flags>(stream, writer).IsError();
    // A rare large frame does not keep its memory for the rest of the run.
    if (text.capacity() > KeptCopy)
        std::vector<char>().swap(text);
    if (scratch.objectText.capacity() > KeptCopy)
        std::vector<char>().swap(scratch.objectText);
    if (!read)
        return false;
    out->text = writer.takeText();
    out->dataType = writer.takeDataType();
    return true;
}
