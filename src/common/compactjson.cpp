#include "compactjson.h"

#include "jsonescape.h"
#include "perthread.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace {

struct RememberedNumbers;

// A growing output buffer that is cut to size once, at the end.
class JsonOut
{
public:
    explicit JsonOut(int expected) { m_bytes.resize(qMax(expected, 64)); }

    char *room(int n)
    {
        if (m_used + n > m_bytes.size())
            m_bytes.resize(qMax(m_bytes.size() * 2, m_used + n));
        return m_bytes.data() + m_used;
    }
    void advance(int n) { m_used += n; }
    void put(char c)
    {
        *room(1) = c;
        ++m_used;
    }
    void put(const char *text, int n)
    {
        std::memcpy(room(n), text, size_t(n));
        m_used += n;
    }
    QByteArray take()
    {
        m_bytes.resize(m_used);
        return std::move(m_bytes);
    }

private:
    QByteArray m_bytes;
    int m_used = 0;
};

char lowerHex(uint u)
{
    return char(u < 10 ? '0' + u : 'a' + u - 10);
}

// As the JSON library escapes a string: '"', '\\' and the control
// characters escaped, everything else as UTF-8, and a UTF-16 unit that is not
// part of a valid surrogate pair as a \u escape.
void putString(JsonOut &out, const QString &s)
{
    const ushort *src = reinterpret_cast<const ushort *>(s.constData());
    const ushort *const end = src + s.size();
    // At most six bytes per UTF-16 unit, and the two quotes.
    char *o = out.room(int(6 * s.size() + 2));
    char *const first = o;
    *o++ = '"';
    while (src != end) {
        const ushort u = *src++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *o++ = char(u);
                continue;
            }
            o = writeJsonEscape(o, u);
        } else if (u < 0x800) {
            *o++ = char(0xc0 | (u >> 6));
            *o++ = char(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *o++ = char(0xe0 | (u >> 12));
            *o++ = char(0x80 | ((u >> 6) & 0x3f));
            *o++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
            const uint ucs4 = QChar::surrogateToUcs4(u, *src++);
            *o++ = char(0xf0 | ((ucs4 >> 18) & 0xf));
            *o++ = char(0x80 | ((ucs4 >> 12) & 0x3f));
            *o++ = char(0x80 | ((ucs4 >> 6) & 0x3f));
            *o++ = char(0x80 | (ucs4 & 0x3f));
        } else {
            *o++ = '\\';
            *o++ = 'u';
            *o++ = lowerHex((u >> 12) & 0xf);
            *o++ = lowerHex((u >> 8) & 0xf);
            *o++ = lowerHex((u >> 4) & 0xf);
            *o++ = lowerHex(u & 0xf);
        }
    }
    *o++ = '"';
    out.advance(int(o - first));
}

// A number exactly as the library writes it: the one thing here that is not
// written by rule, since the library's number formatting is its own. It is
// asked through a one-element array holding the very same value.
QByteArray libraryNumberText(const QCborValue &v)
{
    QCborArray one;
    one.append(v);
    const QByteArray text = QJsonDocument(one.toJsonArray()).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

// Scores, ranks and counts are small whole numbers that come back again and
// again: the library's text for each is asked once per thread and kept.
void putNumber(JsonOut &out, const QCborValue &v)
{
    constexpr int Remembered = 16384;
    // On the heap, made by the first thread that writes a number: every
    // thread would otherwise carry the tables in its thread-local block.
    std::unique_ptr<QByteArray[]> &remembered = perThread<std::unique_ptr<QByteArray[]>, RememberedNumbers>();
    if (!remembered)
        remembered.reset(new QByteArray[2 * Remembered]);
    QByteArray *slot = nullptr;
    if (v.isInteger()) {
        const qint64 i = v.toInteger();
        if (i >= 0 && i < Remembered)
            slot = &remembered[i];
    } else {
        const double d = v.toDouble();
        if (d >= 0 && d < Remembered && d == double(int(d)) && !std::signbit(d))
            slot = &remembered[Remembered + int(d)];
    }
    if (!slot) {
        const QByteArray text = libraryNumberText(v);
        out.put(text.constData(), text.size());
        return;
    }
    if (slot->isEmpty())
        *slot = libraryNumberText(v);
    out.put(slot->constData(), slot->size());
}

void putValue(JsonOut &out, const QCborValue &v);

void putArray(JsonOut &out, const QCborArray &a)
{
    out.put('[');
    bool first = true;
    for (const QCborValue &e : a) {
        if (!first)
            out.put(',');
        first = false;
        putValue(out, e);
    }
    out.put(']');
}

void putObject(JsonOut &out, const QCborMap &m)
{
    out.put('{');
    bool first = true;
    for (auto it = m.cbegin(), end = m.cend(); it != end; ++it) {
        if (!first)
            out.put(',');
        first = false;
        putString(out, it.key().toString());
        out.put(':');
        putValue(out, it.value());
    }
    out.put('}');
}

void putValue(JsonOut &out, const QCborValue &v)
{
    switch (v.type()) {
    case QCborValue::True:
        out.put("true", 4);
        break;
    case QCborValue::False:
        out.put("false", 5);
        break;
    case QCborValue::Integer:
    case QCborValue::Double:
        putNumber(out, v);
        break;
    case QCborValue::String:
        putString(out, v.toString());
        break;
    case QCborValue::Array:
        putArray(out, v.toArray());
        break;
    case QCborValue::Map:
        putObject(out, v.toMap());
        break;
    default:
        out.put("null", 4);
    }
}

} // namespace

QString documentDataType(const QJsonDocument &document)
{
    // A root that is not an object reads as an empty object, so its type is
    // an empty text.
    return document.object().value(QLatin1String("dataType")).toString();
}

QByteArray compactJson(const QJsonDocument &document)
{
    // The containers are shared, not converted: a JSON object and a CBOR map
    // hold their members the same way.
    if (document.isObject()) {
        JsonOut out(1024);
        putObject(out, QCborMap::fromJsonObject(document.object()));
        return out.take();
    }
    if (document.isArray()) {
        JsonOut out(1024);
        putArray(out, QCborArray::fromJsonArray(document.array()));
        return out.take();
    }
    return document.toJson(QJsonDocument::Compact);
}
