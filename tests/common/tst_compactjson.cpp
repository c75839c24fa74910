#include "common/compactjson.h"
#include "common/compacttext.h"
#include "documents.h"
#include "publish/formencoding.h"
#include "publish/publicationform.h"

#include <QtTest>

// The publisher writes documents with its own one-pass writer instead of the
// JSON library: what the site receives must stay byte for byte what the
// library writes. Checked on the scoring server's documents and on the
// corners of the format: every number form, every UTF-16 unit, surrogates
// alone and in pairs, empty and nested containers, repeated keys.
class TestCompactJson : public QObject
{
    Q_OBJECT

private slots:
    void isTheLibrarysText_data();
    void isTheLibrarysText();
    void formBodyIsTheSerializersText_data();
    void formBodyIsTheSerializersText();
    void formEncodingOfEveryUnit();
    void frameTextIsTheLibrarysText_data();
    void frameTextIsTheLibrarysText();
    void frameTextTakesTheServersDocuments_data();
    void frameTextTakesTheServersDocuments();
    void frameTextTakesAnyOrderAndEveryNumber_data();
    void frameTextTakesAnyOrderAndEveryNumber();
    void frameTextDeclines_data();
    void frameTextDeclines();

private:
    static void addCases();
};

namespace {

// The first difference, with some context, for a failing comparison.
QByteArray firstDifference(const QByteArray &library, const QByteArray &ours)
{
    int at = 0;
    while (at < library.size() && at < ours.size() && library[at] == ours[at])
        ++at;
    return "differs at byte " + QByteArray::number(at) + ": library \"" + library.mid(qMax(0, at - 20), 60)
        + "\", ours \"" + ours.mid(qMax(0, at - 20), 60) + '"';
}

// What the form serializer that the publisher's own encoder replaced wrote.
QByteArray referenceFormEncoding(const QString &text)
{
    QByteArray encoded = text.toUtf8().toPercentEncoding(QByteArrayLiteral("* "), QByteArrayLiteral("~"));
    encoded.replace(' ', '+');
    return encoded;
}

} // namespace

void TestCompactJson::addCases()
{
    // Documents given as JSON text.
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("empty array") << QByteArray("[]");
    QTest::newRow("mixed array") << QByteArray(R"([1,"a",[2],{"k":null}])");
    QTest::newRow("array of a document") << QByteArray(R"([{"dataType":"ranking"}])");
    QTest::newRow("members sorted, nested") << QByteArray(R"({"z":1,"a":{"y":[],"b":{}},"m":[1,[2,[3]]]})");
    QTest::newRow("repeated keys, empty key, empty containers")
        << QByteArray(R"({"b":1,"a":2,"a":3,"":[],"e":{},"n":[[],[{}],{"x":[null,true,false]}],"\u0001\"\\":"k"})");
    QTest::newRow("literals") << QByteArray(R"([true,false,null,{"t":true,"n":null}])");
    QTest::newRow("deep") << QByteArray(R"({"a":[{"b":[{"c":[{"d":"e"}]}]}]})");

    QTest::newRow("escapes") << QByteArray(R"(["quote \" back \\ slash / tab \t nl \n cr \r bs \b ff \f"])");
    QTest::newRow("control characters") << QByteArray(R"(["\u0000\u0001\u001f\u007f","\b\f\n\r\t"])");
    QTest::newRow("line and paragraph separators") << QByteArray(R"(["a\u2028b\u2029c"])");
    QTest::newRow("accents and non-BMP") << QByteArray(R"({"name":"Léa BÉZIER Œ ☃ 𝄞 😀","raw":"é€𝄞 ~*-._"})");
    QTest::newRow("surrogate pair") << QByteArray(R"(["\ud83c\udfaf"])");
    QTest::newRow("lone surrogates") << QByteArray(R"(["\ud800 x \udc00 \ud83d"])");
    QTest::newRow("lone high then text, text then lone high") << QByteArray(R"(["\ud800x","x\ud800"])");
    QTest::newRow("two highs then a low") << QByteArray(R"(["\ud800\ud800\udc00"])");
    QTest::newRow("keys that need escapes") << QByteArray(R"({"a\"b":1,"é":2,"\n":3,"\ud800":4})");
    QByteArray units = "{\"all\":\"";
    for (int u = 0; u < 0x10000; ++u)
        units += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
    units += "\"}";
    QTest::newRow("every UTF-16 unit") << units;

    QTest::newRow("small integers") << QByteArray("[0,1,-1,42,16383,16384,-16384,65535]");
    QByteArray integers = "[";
    for (int i = -2000; i <= 70000; ++i)
        integers += QByteArray::number(i) + ',';
    integers.chop(1);
    integers += ']';
    QTest::newRow("every integer from -2000 to 70000") << integers;
    QTest::newRow("int limits") << QByteArray("[2147483647,-2147483648,4294967296]");
    QTest::newRow("around 2^53") << QByteArray(
        "[9007199254740991,9007199254740992,9007199254740993,-9007199254740993]");
    QTest::newRow("int64 limits and beyond")
        << QByteArray("[-9223372036854775808,9223372036854775807,18446744073709551615,123456789012345678901234567890]");
    QTest::newRow("tenths") << QByteArray("[0.1,0.2,0.30000000000000004,-0.5,3.14159,3.14159265358979]");
    QTest::newRow("negative and positive zero") << QByteArray("[-0,-0.0,0.0,0]");
    QTest::newRow("integral reals") << QByteArray("[1.0,100.0,16383.5,16384,16383,16383.0,123456789.125]");
    QTest::newRow("tiny") << QByteArray("[1e-7,-2.5e-300,5e-324]");
    QTest::newRow("huge") << QByteArray("[1e21,1e300,1.5e300,1.7976931348623157e308]");
    QByteArray exponents = "[";
    for (int e = -30; e <= 30; ++e)
        exponents
            += "1e" + QByteArray::number(e) + ",2.5e" + QByteArray::number(e) + ",-7.25e" + QByteArray::number(e) + ',';
    exponents.chop(1);
    exponents += ']';
    QTest::newRow("every exponent from -30 to 30") << exponents;

    // The documents of a scoring server, as the simulator makes them, with
    // and without line ends between their members.
    const EventDocuments event(128, 2026);
    for (int seq = 1; seq <= 3; ++seq) {
        for (const auto ends : {EventDocuments::LineEnds::None, EventDocuments::LineEnds::CarriageReturnLineFeed}) {
            const char *const endsName = ends == EventDocuments::LineEnds::None ? "" : ", CRLF";
            QTest::addRow("ranking %d%s", seq, endsName) << event.ranking(seq, ends);
            QTest::addRow("position %d%s", seq, endsName) << event.position(seq, ends);
            QTest::addRow("matches %d%s", seq, endsName) << event.matches(seq, ends);
        }
    }
}

void TestCompactJson::isTheLibrarysText_data()
{
    addCases();
}

void TestCompactJson::isTheLibrarysText()
{
    QFETCH(QByteArray, json);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));

    const QByteArray library = doc.toJson(QJsonDocument::Compact);
    const QByteArray ours = compactJson(doc);
    QVERIFY2(ours == library, firstDifference(library, ours).constData());
}

void TestCompactJson::formBodyIsTheSerializersText_data()
{
    addCases();
}

void TestCompactJson::formBodyIsTheSerializersText()
{
    QFETCH(QByteArray, json);
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    QVERIFY(!doc.isNull());

    const QByteArray library = doc.toJson(QJsonDocument::Compact);
    const QByteArray expected = "a=1&data=" + referenceFormEncoding(QString::fromUtf8(library));
    const QByteArray ours = PublicationForm::documentBody(QByteArrayLiteral("a=1"), compactJson(doc));
    QVERIFY2(ours == expected, firstDifference(expected, ours).constData());
}

void TestCompactJson::formEncodingOfEveryUnit()
{
    QString everyUnit;
    for (int u = 1; u < 0x10000; ++u)
        everyUnit += QChar(ushort(u));
    everyUnit += QString::fromUtf8("𝄞 🎯");
    QCOMPARE(formEncode(everyUnit), referenceFormEncoding(everyUnit));
}

void TestCompactJson::frameTextIsTheLibrarysText_data()
{
    addCases();
    // Raw UTF-8 of every scalar value (the cases above give most of them as
    // escapes), blanks of every kind between the tokens, and "dataType" in
    // every position and form.
    QByteArray scalars = "[\"";
    for (uint c = 0x20; c <= 0x10ffff; ++c) {
        if (c == '"' || c == '\\' || QChar::isSurrogate(c))
            continue;
        scalars += QString::fromUcs4(&c, 1).toUtf8();
    }
    scalars += "\"]";
    QTest::newRow("every scalar value as raw UTF-8") << scalars;
    QByteArray units = "[\"";
    for (int u = 0; u < 0x10000; ++u) {
        if (!QChar::isSurrogate(uint(u)))
            units += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
    }
    units += "\"]";
    QTest::newRow("every UTF-16 unit but the surrogates, escaped") << units;
    QTest::newRow("blanks everywhere") << QByteArray(
        " \t\r{ \"a\" :\t[ 1 ,\r\"b\" , { } , [ ] ] , \"c\" : null } \r\t ");
    QTest::newRow("type first") << QByteArray(R"({"dataType":"ranking","z":1})");
    QTest::newRow("type last") << QByteArray(R"({"a":1,"dataType":"matches"})");
    QTest::newRow("type with escapes") << QByteArray(R"({"dataType":"posi\u0074ion"})");
    QTest::newRow("type not a string") << QByteArray(R"({"dataType":["ranking"]})");
    QTest::newRow("type nested only") << QByteArray(R"({"a":{"dataType":"ranking"}})");
    QTest::newRow("type in an array root") << QByteArray(R"([{"dataType":"ranking"}])");
    QTest::newRow("type after a nested one") << QByteArray(R"({"a":{"dataType":"x"},"dataType":"position"})");
}

// Whatever the text pass takes, it writes as the library does, with the
// library's reading of the type; what it declines, the library parses.
void TestCompactJson::frameTextIsTheLibrarysText()
{
    QFETCH(QByteArray, json);
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    QVERIFY(!doc.isNull());

    CompactText text;
    if (!compactTextFromFrame(json, &text))
        QSKIP("declined: the library parses this one");
    const QByteArray library = doc.toJson(QJsonDocument::Compact);
    QVERIFY2(text.text == library, firstDifference(library, text.text).constData());
    QCOMPARE(text.dataType, documentDataType(doc));
}

void TestCompactJson::frameTextTakesTheServersDocuments_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("dataType");

    // As a server's serializer writes them (members in declaration order,
    // decimal averages), and as the library writes them, with and without
    // line ends; and the simulator's former documents, whole numbers only.
    using Style = EventDocuments::Style;
    using LineEnds = EventDocuments::LineEnds;
    const EventDocuments event(128, 2026);
    const EventDocuments wholeNumbers(128, 2026, EventDocuments::Scores::WholeNumbers);
    const struct
    {
        const char *name;
        const EventDocuments &documents;
        Style style;
        LineEnds ends;
    } forms[] = {
        {"serializer", event, Style::Serializer, LineEnds::None},
        {"serializer, LF", event, Style::Serializer, LineEnds::LineFeed},
        {"serializer, CRLF", event, Style::Serializer, LineEnds::CarriageReturnLineFeed},
        {"library", event, Style::Library, LineEnds::None},
        {"library, CRLF", event, Style::Library, LineEnds::CarriageReturnLineFeed},
        {"whole numbers, library", wholeNumbers, Style::Library, LineEnds::None},
    };
    for (const auto &form : forms) {
        for (int seq = 1; seq <= 5; ++seq) {
            for (const char *type : {"ranking", "position", "matches"}) {
                QTest::addRow("%s %d, %s", type, seq, form.name)
                    << form.documents.byType(QLatin1String(type), seq, form.ends, form.style) << type;
            }
        }
    }
    QTest::newRow("small document") << QByteArray(R"({"dataType":"ranking","n":-12,"ok":true})") << "ranking";
    // Only a U+FEFF at the start of a string sends the frame to the library.
    QTest::newRow("U+FEFF inside and at the end of strings")
        << QByteArray("{\"dataType\":\"x\\ufeff\",\"s\":[\"a\xef\xbb\xbf"
                      "b\",\"a\xef\xbb\xbf\"]}")
        << QString::fromUtf8("x\xef\xbb\xbf");
    // The reader's block scans read up to 15 bytes past the end of these;
    // the copy of the frame leaves them room (a read beyond it is seen under
    // the address sanitizer, by the fuzz target).
    QTest::newRow("blanks up to the end") << QByteArray("[]              ") << QString();
    QTest::newRow("string up to the end") << QByteArray(R"(["aaaaaaaaaaaaaa"])") << QString();
}

// The scoring server's documents must not fall back on the library: that is
// what the pass is for.
void TestCompactJson::frameTextTakesTheServersDocuments()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, dataType);

    // The link has removed the line feeds.
    json.replace('\n', QByteArray());
    CompactText text;
    QVERIFY(compactTextFromFrame(json, &text));
    QCOMPARE(text.text, QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact));
    QCOMPARE(text.dataType, dataType);
}

void TestCompactJson::frameTextTakesAnyOrderAndEveryNumber_data()
{
    QTest::addColumn<QByteArray>("json");

    // Members in any order, at every depth; the library sorts them.
    QTest::newRow("keys out of order") << QByteArray(R"({"b":1,"a":2})");
    QTest::newRow("key a prefix of the one before") << QByteArray(R"({"ab":1,"a":2,"":3})");
    QTest::newRow("keys reversed at every depth")
        << QByteArray(R"({"z":{"y":[{"x":{"b":[],"a":{}},"w":1}],"c":null},"dataType":"ranking","a":[{"b":2,"a":1}]})");
    QTest::newRow("in order but for the last") << QByteArray(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"aa":8})");
    QTest::newRow("declaration order") << QByteArray(
        R"({"dataType":"ranking","sequence":7,"event":"Salle","phase":"Qualifications","ranking":)"
        R"([{"rank":1,"bib":"12A","givenName":"Léa","familyName":"BÉZIER","average":9.125,"total":657},)"
        R"({"rank":2,"bib":"3C","givenName":"Noël","familyName":"CRÉPIN","average":8.569444444444445,"total":617}]})");
    QTest::newRow("type not first") << QByteArray(R"({"sequence":1,"dataType":"matches"})");
    QTest::newRow("many members reversed") << [] {
        QByteArray json = "{";
        for (int i = 300; i > 0; --i)
            json += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + (i > 1 ? "," : "}");
        return json;
    }();
    // Keys beyond ASCII: the library's order is that of their code points,
    // whether they are escaped or not.
    QTest::newRow("accented keys") << QByteArray(R"({"é":1,"z":2,"e":3,"É":4,"ü":5})");
    QTest::newRow("accented keys, some escaped") << QByteArray(R"({"\u00e9":1,"z":2,"e\u0301":3,"\u00c9":4,"ü":5})");
    QTest::newRow("keys of two and three bytes") << QByteArray(R"({"漢":1,"ÿ":2,"ā":3,"€":4,"a":5})");
    QTest::newRow("keys of U+E000 to U+FFFF")
        << QByteArray("{\"\xef\xbf\xbd\":1,\"\xee\x80\x80\":2,\"\xed\x9f\xbf\":3}");
    QTest::newRow("keys past U+FFFF") << QByteArray(R"({"😀":1,"\ud834\udd1e":2,"漢":3,"a":4})");
    QTest::newRow("keys past U+FFFF beside U+E000 to U+FFFF in another object")
        << QByteArray(R"({"😀":{"\uff21":1},"z":[{"\uff21":2}]})");
    QTest::newRow("keys that need escapes, out of order") << QByteArray(R"({"\n":1,"\"":2,"\\":3,"\u0001":4})");

    // Numbers as a serializer may write them, and as the library rewrites
    // them.
    QTest::newRow("decimals") << QByteArray(
        "[0.5,-0.5,9.125,8.569444444444445,0.1,0.30000000000000004,3.14159265358979]");
    QTest::newRow("decimals of 16 and 17 digits")
        << QByteArray("[0.1000000000000001,1.0000000000000002,9007199254740.993,4.35,2.675,1.7976931348623157]");
    QTest::newRow("whole numbers written as reals") << QByteArray("[1.0,-1.0,9.0,100.00,0.0,1.000e1,123456789.000]");
    QTest::newRow("zeros") << QByteArray("[0,-0,0.0,-0.0,0e5,-0e-5,0.000e+10]");
    QTest::newRow("exponents") << QByteArray("[1e2,1E2,1e+2,1E-2,-2.5e3,2.5e-3,1.5e300,1e-300,7e22,6.02214076e23]");
    QTest::newRow("exponents the library writes out")
        << QByteArray("[1e15,1e16,1e17,1e20,1e21,1e22,12e-5,1e-4,1e-5,1e-6,1e-7,123e-7]");
    QTest::newRow("the ends of the doubles") << QByteArray(
        "[1.7976931348623157e308,-1.7976931348623157e308,2.2250738585072014e-308,5e-324,4.9e-324,3e-324]");
    QTest::newRow("integers past 2^53") << QByteArray(
        "[9007199254740992,9007199254740993,-9007199254740993,1234567890123456,12345678901234567,"
        "123456789012345678]");
    QTest::newRow("integers at the ends of 64 bits")
        << QByteArray("[9223372036854775807,-9223372036854775808,9223372036854775808,-9223372036854775809,"
                      "18446744073709551615,18446744073709551616,18446744073709551617,36893488147419103232]");
    QTest::newRow("integers beyond 64 bits")
        << QByteArray("[123456789012345678901234567890,-98765432109876543210987654321,1" + QByteArray(300, '0') + "]");
    QTest::newRow("whole reals around 2^63 and 2^64")
        << QByteArray("[9.2233720368547758e18,9.223372036854775807e18,1.8446744073709552e19,1.8446744073709550e19,"
                      "-9.2233720368547758e18,-1.8446744073709552e19]");
    // Each from its smallest exponent that does not round to 0 to its
    // largest within the doubles.
    QByteArray exponents = "[";
    const struct
    {
        const char *digits;
        int low, high;
    } mantissas[] = {{"1", -323, 308}, {"-4.35", -324, 307}, {"8.569444444444445", -324, 307}};
    for (const auto &m : mantissas) {
        for (int e = m.low; e <= m.high; ++e)
            exponents += m.digits + QByteArray("e") + QByteArray::number(e) + ',';
    }
    exponents.chop(1);
    exponents += ']';
    QTest::newRow("every exponent the doubles hold") << exponents;
}

// What the text pass is for: the documents of a server's serializer, members
// in its order and numbers in its forms, go without the library's tree.
void TestCompactJson::frameTextTakesAnyOrderAndEveryNumber()
{
    QFETCH(QByteArray, json);
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    QVERIFY(!doc.isNull());

    CompactText text;
    QVERIFY(compactTextFromFrame(json, &text));
    const QByteArray library = doc.toJson(QJsonDocument::Compact);
    QVERIFY2(text.text == library, firstDifference(library, text.text).constData());
    QCOMPARE(text.dataType, documentDataType(doc));
}

void TestCompactJson::frameTextDeclines_data()
{
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("blanks only") << QByteArray(" \t");
    QTest::newRow("not JSON") << QByteArray("garbage");
    QTest::newRow("cut short") << QByteArray(R"({"a":"b)");
    QTest::newRow("missing value") << QByteArray(R"({"a":})");
    QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})");
    QTest::newRow("two documents") << QByteArray(R"({"a":1}{"b":2})");
    QTest::newRow("bytes after the document") << QByteArray(R"({"a":1}x)");
    QTest::newRow("bare string") << QByteArray(R"("text")");
    QTest::newRow("bare number") << QByteArray("42");
    QTest::newRow("bare literal") << QByteArray("null");
    QTest::newRow("NUL after the document") << QByteArray("{\"a\":1}\0", 8);
    QTest::newRow("NUL inside a string") << QByteArray("{\"a\":\"x\0y\"}", 11);
    QTest::newRow("raw control character") << QByteArray("{\"a\":\"x\ty\"}");
    QTest::newRow("unknown escape") << QByteArray(R"({"a":"\x"})");
    QTest::newRow("invalid byte") << QByteArray("[\"\xff\"]");
    QTest::newRow("lone continuation byte") << QByteArray("[\"\x80\"]");
    QTest::newRow("overlong") << QByteArray("[\"\xc0\xaf\"]");
    QTest::newRow("overlong three bytes") << QByteArray("[\"\xe0\x80\xaf\"]");
    QTest::newRow("raw surrogate") << QByteArray("[\"\xed\xa0\x80\"]");
    QTest::newRow("beyond U+10FFFF") << QByteArray("[\"\xf4\x90\x80\x80\"]");
    QTest::newRow("sequence cut short") << QByteArray("[\"\xe2\x82\"]");
    QTest::newRow("sequence cut by the quote") << QByteArray("[\"\xc3\"]");
    QTest::newRow("lone high surrogate escape") << QByteArray(R"(["\ud800"])");
    QTest::newRow("lone low surrogate escape") << QByteArray(R"(["\udc00"])");
    QTest::newRow("high surrogate escape then text") << QByteArray(R"(["\ud800x"])");
    QTest::newRow("repeated key") << QByteArray(R"({"a":1,"a":2})");
    QTest::newRow("repeated key, members out of order") << QByteArray(R"({"b":1,"a":2,"b":3})");
    QTest::newRow("repeated key, nested") << QByteArray(R"([{"x":{"c":1,"a":2,"c":[3]}}])");
    QTest::newRow("repeated key, escaped once") << QByteArray(R"({"\u00e9":1,"é":2})");
    // The library orders these keys by code points when they are written as
    // they are and by UTF-16 units when escaped (U+1F600 after U+FF21 in
    // the first, before it in the second).
    QTest::newRow("keys past U+FFFF and of U+E000 to U+FFFF")
        << QByteArray("{\"\xef\xbc\xa1\":1,\"\xf0\x9f\x98\x80\":2}");
    QTest::newRow("keys past U+FFFF and of U+E000 to U+FFFF, escaped")
        << QByteArray(R"({"\uff21":1,"\ud83d\ude00":2})");
    QTest::newRow("keys past U+FFFF and of U+E000 to U+FFFF, in the library's order")
        << QByteArray(R"({"\ud83d\ude00":2,"\uff21":1})");
    QTest::newRow("leading zero") << QByteArray("[01]");
    QTest::newRow("fraction without digits") << QByteArray("[5.]");
    QTest::newRow("fraction without an integer part") << QByteArray("[.5]");
    QTest::newRow("exponent without digits") << QByteArray("[1e]");
    QTest::newRow("plus sign") << QByteArray("[+1]");
    // The library's parser rejects a number beyond the doubles, and one that
    // only rounds to 0.
    QTest::newRow("beyond the doubles") << QByteArray("[1.8e308]");
    QTest::newRow("beyond the doubles, by its exponent") << QByteArray("[1e400]");
    QTest::newRow("beyond the doubles, negative") << QByteArray("[-2e308]");
    QTest::newRow("beyond the doubles, by its digits") << QByteArray("[" + QByteArray(310, '9') + "]");
    QTest::newRow("rounds to 0") << QByteArray("[1e-400]");
    QTest::newRow("rounds to 0, below the smallest denormal") << QByteArray("[2e-324]");
    QTest::newRow("rounds to 0, negative") << QByteArray("[-0.000001e-330]");
    // The library drops a raw U+FEFF at the start of a string without
    // escapes, and QString::fromUtf8 drops a leading one from the type.
    QTest::newRow("string that is U+FEFF") << QByteArray("[\"\xef\xbb\xbf\"]");
    QTest::newRow("string of two U+FEFF") << QByteArray("[\"\xef\xbb\xbf\xef\xbb\xbf\"]");
    QTest::newRow("type starting with U+FEFF") << QByteArray("{\"dataType\":\"\xef\xbb\xbfx\"}");
    QTest::newRow("type that is an escaped U+FEFF") << QByteArray(R"({"dataType":"\ufeff"})");
    QTest::newRow("type starting with an escaped U+FEFF") << QByteArray(R"({"dataType":"\ufeffx"})");
    QTest::newRow("string starting with an escaped U+FEFF") << QByteArray(R"(["\ufeff\n"])");
    QTest::newRow("too deep") << QByteArray(CompactTextLimits::MaxDepth + 1, '[')
            + QByteArray(CompactTextLimits::MaxDepth + 1, ']');
}

void TestCompactJson::frameTextDeclines()
{
    QFETCH(QByteArray, json);
    CompactText text;
    QVERIFY(!compactTextFromFrame(json, &text));
}

QTEST_GUILESS_MAIN(TestCompactJson)
#include "tst_compactjson.moc"
