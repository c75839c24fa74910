// Differential fuzzing of the link's text pass against the JSON library's
// path: whenever the pass takes a frame, the library must take it too, and
// the pass's compact text and type must be byte for byte the library path's.
// The pass may decline anything: the link then takes the library's path.

#include "common/compactjson.h"
#include "common/compacttext.h"
#include "documents.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

QByteArray nested(int depth, const QByteArray &open, const QByteArray &close)
{
    return open.repeated(depth) + close.repeated(depth);
}

// The frames the corpus starts from: the corners of the format that the
// pass takes or declines on.
QList<QByteArray> seeds()
{
    using namespace CompactTextLimits;
    QList<QByteArray> s = {
        // Documents as the scoring server writes them.
        R"({"dataType":"ranking","n":-12,"ok":true,"rows":[{"id":1,"name":"L\u00e9a"},{"id":2,"name":null}]})",
        R"({"dataType":"position","z":[false,{}],"zz":[]})",
        // Numbers of every form.
        "[0,-0,1,-1,7,-7,10,123456789012345,-123456789012345,1234567890123456,9007199254740993]",
        "[01,-01,00,1.0,-0.0,0.5,1.5e3,1E+2,1e-2,-2.5E-300,1e400,5e-324,1.7976931348623157e308]",
        "[18446744073709551615,-9223372036854775808,123456789012345678901234567890,1.,.5,-,+1]",
        // Decimals as serializers write them, and the forms the library
        // rewrites: whole reals, zeros, exponents, the ends of the doubles
        // and of 64 bits, and numbers its parser rejects.
        "[8.569444444444445,9.0,8.57,0.1,0.30000000000000004,100.00,-0.5,3.14159265358979,1.0000000000000002]",
        "[0.0,-0.0,0e0,-0e-5,0.000e+10,1e2,1E2,1e+2,1E-2,-2.5e3,7e22,6.02214076e23,1e21,1e-7,123e-7,1.5e-5]",
        "[2.2250738585072014e-308,4.9e-324,3e-324,2e-324,1e-400,-1.7976931348623157e308,1.8e308,-2e308]",
        "[9223372036854775807,9223372036854775808,-9223372036854775809,18446744073709551616,1e19,1e20]",
        "[9.2233720368547758e18,9.223372036854775807e18,1.8446744073709552e19,-9.2233720368547758e18,1e15,1e16]",
        "[9007199254740992.0,9007199254740993.5,4503599627370496.5,0.1e1,10e-1,1000000e-6,12345678901234567890e-10]",
        // Every escape, and escapes of every control character.
        R"(["\" \\ \/ \b \f \n \r \t \u0000 \u0001 \u001f \u007f \u0041 \u00e9 \u20ac \uFFFF \x"])",
        // Surrogate pairs, lone surrogates, raw surrogates.
        R"(["\ud83c\udfaf","\uD834\uDD1E","\ud800","\udc00","\ud800x","x\udbff","\ud800\ud800\udc00"])",
        "[\"\xed\xa0\x80\",\"\xed\xbf\xbf\"]",
        // UTF-8 of one to four bytes, and its edges.
        "[\"a\x7f\",\"\xc2\x80\xdf\xbf\",\"\xe0\xa0\x80\xef\xbf\xbf\",\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]",
        "[\"\xe2\x80\xa8\xe2\x80\xa9\",\"\xef\xbf\xbe\",\"\xf0\x9f\x98\x80\"]",
        // Invalid UTF-8: stray bytes, overlong forms, beyond U+10FFFF, cut.
        "[\"\x80\",\"\xbf\",\"\xc0\xaf\",\"\xc1\xbf\",\"\xe0\x80\xaf\",\"\xf0\x80\x80\xaf\"]",
        "[\"\xf4\x90\x80\x80\",\"\xf5\x80\x80\x80\",\"\xfe\",\"\xff\",\"\xe2\x82\",\"\xc3\"]",
        "\xc3[]",
        // Control bytes raw, in strings and between tokens.
        "[\"a\tb\",\"\x01\",\"\x1f\",\"\x7f\"]",
        QByteArray("[\"a\0b\"]", 7),
        QByteArray("[]\0", 3),
        " \t\r\n[ 1 ,\r\n\t\"a\" , { } ] \x0b",
        "\x0c[]",
        // Keys sorted, out of order, repeated, not ASCII, needing escapes.
        R"({"":0,"a":1,"ab":2,"b":{"a":[],"b":{}}})",
        R"({"b":1,"a":2})",
        R"({"ab":1,"a":2})",
        R"({"a":1,"a":2})",
        R"({"b":1,"a":2,"b":3})",
        R"({"a":[1],"a":[2]})",
        R"({"a":{"x":1},"a":{"y":2}})",
        R"({"\u00e9":1,"e":2,"é":3,"z":4})",
        R"({"z":1,"é":2,"\u00ea":3,"e":4,"É":5,"漢":6,"\u20ac":7})",
        R"({"a\"b":1,"\n":2,"\ud800":3,"\ud83c\udfaf":4})",
        // Keys past U+FFFF beside keys of U+E000 to U+FFFF, raw and escaped,
        // in both orders, and apart in other objects.
        "{\"\xef\xbc\xa1\":1,\"\xf0\x9f\x98\x80\":2}",
        "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbc\xa1\":1}",
        R"({"\uff21":1,"\ud83d\ude00":2,"\uffff":3,"\ue000":4})",
        R"({"\ud83d\ude00":{"\uff21":1},"z":[{"\uff21":2}],"\uffff":3})",
        // Members in the order a program declares them, at every depth.
        R"({"z":{"y":[{"x":{"b":[],"a":{}},"w":1.5}],"c":null},"dataType":"ranking","a":[{"b":2,"a":1e2}]})",
        R"({"dataType":"matches","sequence":3,"matches":[{"round":"1/8","archer2":{"sets":2,"bib":4},"archer1":)"
        R"({"sets":4,"bib":3,"average":9.33},"winner":3}],"event":"Salle"})",
        R"([{"c":3,"b":2,"a":1},{"b":[{"z":0.5,"y":-0.0}],"a":{"d":{"c":{"b":{"a":1.0}}}}}])",
        // The type in every position and form.
        R"({"a":{"dataType":"x"},"dataType":"position"})",
        R"({"dataType":["ranking"]})",
        R"({"dataType":"posi\u0074ion","dataType":"matches"})",
        R"([{"dataType":"ranking"}])",
        // U+FEFF at the start, middle and end of strings and keys, raw and
        // escaped.
        "[\"\xef\xbb\xbf\"]",
        "[\"\xef\xbb\xbf\xef\xbb\xbf\"]",
        "[\"\xef\xbb\xbfx\",\"x\xef\xbb\xbfy\",\"x\xef\xbb\xbf\"]",
        "[\"\xef\xbb\xbf\\n\",\"\\n\xef\xbb\xbf\"]",
        R"(["\ufeff","\ufeffx","x\ufeff","x\uFEFFy"])",
        "{\"dataType\":\"\xef\xbb\xbfx\"}",
        R"({"dataType":"\ufeff"})",
        R"({"dataType":"\ufeffx"})",
        R"({"dataType":"x\ufeff"})",
        "{\"\xef\xbb\xbf\":1,\"a\xef\xbb\xbf\":2,\"b\":3}",
        R"({"\ufeff":1,"\ufeffa":2,"a\ufeff":3})",
        "\xef\xbb\xbf{}",
        // Block scans near the end of the frame.
        "[]              ",
        R"(["aaaaaaaaaaaaaa"])",
        R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])",
        // Not documents.
        "",
        "42",
        R"("text")",
        "null",
        R"({"a":1}{"b":2})",
        R"({"a":1,})",
        R"({"a":"b)",
    };
    // Documents of a small event as a server's serializer writes them
    // (members in declaration order, decimal averages), compact and
    // indented, with the line feeds the link removes.
    for (const quint32 event : {1u, 2u}) {
        const EventDocuments documents(2, event);
        for (const char *type : {"ranking", "position", "matches"}) {
            for (const auto ends : {EventDocuments::LineEnds::None, EventDocuments::LineEnds::CarriageReturnLineFeed})
                s << documents.byType(QLatin1String(type), int(event), ends, EventDocuments::Style::Serializer)
                         .replace('\n', QByteArray());
        }
    }
    // Nesting at and past the pass's limit, and past the library's.
    for (const int depth : {MaxDepth, MaxDepth + 1, 1024, 1025})
        s << nested(depth, "[", "]");
    for (const int depth : {MaxDepth, MaxDepth + 1})
        s << nested(depth - 1, R"({"a":)", "}").insert((depth - 1) * 5, "[]");
    return s;
}

} // namespace

// The seed frames are written into every corpus folder named on the command
// line; a run on single files (a found input) is left as it is.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    const QList<QByteArray> frames = seeds();
    for (int a = 1; a < *argc; ++a) {
        const QString arg = QString::fromLocal8Bit((*argv)[a]);
        if (arg.startsWith(QLatin1Char('-')) || !QDir(arg).exists())
            continue;
        for (int i = 0; i < frames.size(); ++i) {
            QFile file(QDir(arg).filePath(QStringLiteral("seed-%1").arg(i, 3, 10, QLatin1Char('0'))));
            check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(frames[i]) == frames[i].size());
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, size_t size)
{
    const QByteArray frame(reinterpret_cast<const char *>(bytes), int(size));
    CompactText text;
    if (!compactTextFromFrame(frame, &text))
        return 0;
    // The library's path, as the link takes it for a frame the pass
    // declines. It only runs where it is compared, which makes the run
    // several times faster; it also keeps out the frames on which Qt 5.15's
    // parser leaks (a repeated key whose values are arrays or objects), all
    // of which the pass declines.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(frame, &error);
    check(!doc.isNull() && error.error == QJsonParseError::NoError);
    check(text.text == compactJson(doc));
    check(text.dataType == documentDataType(doc));
    return 0;
}
