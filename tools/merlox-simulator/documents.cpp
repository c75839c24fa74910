/*
 * Draws a whole archery event from a seed once, in the constructor, then turns it into JSON text
 * on request. The document methods are const and draw nothing more: they derive totals, ranks and
 * match scores from the stored arrows, so equal arguments give equal bytes. Each builds a tree of
 * Node values, starts its root with header() and hands it to render(). There the path splits: one
 * style converts the tree to the Qt JSON types, which sort members by key, the other lets Node
 * write itself in insertion order.
 */
#include "documents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

namespace {

// The length of each of these tables is the bound of a random draw, so adding or removing an entry
// changes the event that a given seed produces. The text is UTF-8 and is decoded as such in the
// constructor.
const char *const firstNames[] = {"Hélène", "Loïc",    "Gaëlle",   "Jérôme", "Amélie", "François",  "Chloé", "Benoît",
                                  "Maëlys", "Noël",    "Clémence", "Théo",   "Léa",    "Stéphane",  "Anaïs", "Cédric",
                                  "Zoé",    "Raphaël", "Inès",     "Mathéo", "Océane", "Jean-Rémi", "Agnès", "Émile"};
const char *const lastNames[]
    = {"Lefèvre", "Dubœuf",   "Mérand",   "Castaño",   "Bézier", "Lâm",      "Giraud",   "Pétillon", "Fontaine",
       "Crépin",  "Rousseau", "Lemaître", "Chênevert", "Hébert", "Perrière", "Béranger", "Delaunay", "Guérin"};
const char *const clubs[] = {"Les Archers de Saint-Étienne", "Compagnie d'Arc de Besançon",  "Arc Club Nîmois",
                             "Archers du Val-d'Oise",        "1ère Compagnie d'Arc de Sète", "Flèche Rochelaise",
                             "Archers Côte d'Émeraude",      "Tir à l'Arc Orléanais"};
const char *const categories[] = {"Arc classique Hommes", "Arc classique Femmes", "Arc à poulies Hommes",
                                  "Arc à poulies Femmes", "Arc nu Scratch"};

// N is deduced from the array, so the bound follows the table by itself. The upper bound of
// bounded() is exclusive: the index runs from 0 to N - 1.
template<typename T, size_t N> const T &pick(const T (&a)[N], QRandomGenerator &r)
{
    return a[r.bounded(int(N))];
}

int total(const QVector<int> &arrows)
{
    int sum = 0;
    for (int a : arrows)
        sum += a;
    return sum;
}

// A value of a document, its members in the order the server's program
// adds them: the library sorts them, a serializer keeps them as they come.
class Node
{
public:
    // This and the int constructor are implicit, so that add() and append() take a QString or an
    // int directly. A plain char literal would need two conversions and does not compile, hence
    // the explicit QString at the callers.
    Node(const QString &text)
        : m_kind(Kind::String)
        , m_text(text)
    {
    }
    Node(int integer)
        : m_kind(Kind::Integer)
        , m_integer(integer)
    {
    }
    // A double passed straight to add() would convert to int and lose its fraction, so reals have
    // to come through here.
    static Node real(double d)
    {
        Node n(Kind::Real);
        n.m_real = d;
        return n;
    }
    static Node array() { return Node(Kind::Array); }
    static Node object() { return Node(Kind::Object); }

    // Only the pointer of the key is kept, so it must outlive the node; the callers pass string
    // literals. Keys are not checked for duplicates: serialize() would write both members,
    // toJson() would keep the last.
    Node &add(const char *key, Node value)
    {
        m_members.emplace_back(key, std::move(value));
        return *this;
    }
    Node &append(Node value)
    {
        m_elements.push_back(std::move(value));
        return *this;
    }

    QJsonValue toJson() const
    {
        switch (m_kind) {
        case Kind::String:
            return m_text;
        case Kind::Integer:
            return m_integer;
        case Kind::Real:
            return m_real;
        case Kind::Array: {
            QJsonArray a;
            for (const Node &e : m_elements)
                a.append(e.toJson());
            return a;
        }
        case Kind::Object:
            // Objects are built below the switch, so that every path through the function returns
            // a value.
            break;
        }
        QJsonObject o;
        for (const auto &m : m_members)
            o.insert(QLatin1String(m.first), m.second.toJson());
        return o;
    }

    // As JSON.stringify(value, null, 2) and most serializers lay it out;
    // compact without a line end.
    void serialize(QByteArray &out, const char *lineEnd, int depth = 0) const
    {
        switch (m_kind) {
        case Kind::String:
            putString(out, m_text.toUtf8());
            return;
        case Kind::Integer:
            out += QByteArray::number(m_integer);
            return;
        case Kind::Real:
            putReal(out, m_real);
            return;
        case Kind::Array:
        case Kind::Object:
            break;
        }
        // Arrays and objects share the layout code below. A null lineEnd means compact, and depth
        // is the nesting level of this value's own brackets.
        const bool object = m_kind == Kind::Object;
        const size_t count = object ? m_members.size() : m_elements.size();
        out += object ? '{' : '[';
        for (size_t i = 0; i < count; ++i) {
            if (i > 0)
                out += ',';
            if (lineEnd) {
                out += lineEnd;
                // Members stand one level deeper than their brackets: at depth 0 they get two
                // spaces, and the closing bracket gets none.
                out += QByteArray(2 * (depth + 1), ' ');
            }
            if (object) {
                putString(out, m_members[i].first);
                out += lineEnd ? ": " : ":";
                m_members[i].second.serialize(out, lineEnd, depth + 1);
            } else {
                m_elements[i].serialize(out, lineEnd, depth + 1);
            }
        }
        // An empty array or object stays [] or {} on one line, without a break between the
        // brackets.
        if (lineEnd && count > 0) {
            out += lineEnd;
            out += QByteArray(2 * depth, ' ');
        }
        out += object ? '}' : ']';
    }

private:
    enum class Kind { String, Integer, Real, Array, Object };

    explicit Node(Kind kind)
        : m_kind(kind)
    {
    }

    static void putString(QByteArray &out, const QByteArray &utf8)
    {
        out += '"';
        for (const char c : utf8) {
            // Where char is signed, the bytes of an accented letter are negative and would pass
            // for control characters below 0x20. As unsigned they are 0x80 or more and are copied
            // unchanged.
            const auto u = static_cast<unsigned char>(c);
            if (u == '"' || u == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x20) {
                out += "\\u00";
                out += "0123456789abcdef"[u >> 4];
                out += "0123456789abcdef"[u & 0xf];
            } else {
                out += c;
            }
        }
        out += '"';
    }

    // The shortest text that reads back as the same double, and a fraction
    // even when it is whole, as many serializers write reals.
    static void putReal(QByteArray &out, double d)
    {
        char text[32];
        // to_chars writes no terminating zero, so the length comes from the returned pointer. The
        // shortest form of a double has at most 24 characters and fits.
        const auto written = std::to_chars(text, text + sizeof text, d);
        const QByteArray real(text, int(written.ptr - text));
        out += real;
        // Only digits and a minus sign means neither point nor exponent: 9 becomes 9.0, while 8.67
        // and 1e+20 stay as they are.
        if (std::all_of(real.cbegin(), real.cend(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
            out += ".0";
    }

    // Decides which of the fields below counts; the others keep their defaults.
    Kind m_kind;
    QString m_text;
    int m_integer = 0;
    double m_real = 0;
    // A vector and not a map, because the order of insertion is what serialize() has to reproduce.
    std::vector<std::pair<const char *, Node>> m_members;
    std::vector<Node> m_elements;
};

QByteArray render(const Node &root, EventDocuments::LineEnds ends, EventDocuments::Style style)
{
    const char *const lineEnd = ends == EventDocuments::LineEnds::None ? nullptr
        : ends == EventDocuments::LineEnds::LineFeed                   ? "\n"
                                                                       : "\r\n";
    if (style == EventDocuments::Style::Serializer) {
        QByteArray text;
        text.reserve(48 * 1024);
        root.serialize(text, lineEnd);
        return text;
    }
    // The root must be an object: toObject() turns any other value into an empty one.
    const QJsonDocument doc(root.toJson().toObject());
    if (!lineEnd)
        return doc.toJson(QJsonDocument::Compact);
    QByteArray text = doc.toJson(QJsonDocument::Indented);
    // Line feeds inside strings are escaped in JSON text, so each raw one found here is a line end
    // of the layout.
    if (ends == EventDocuments::LineEnds::CarriageReturnLineFeed)
        text.replace("\n", "\r\n");
    return text;
}

// Gives the members common to all documents. Callers add their array of rows afterwards, which
// puts it last in the serializer's order.
Node header(const char *type, int sequence, const char *phase)
{
    Node root = Node::object();
    root.add("dataType", QString::fromLatin1(type))
        .add("sequence", sequence)
        .add("event", QStringLiteral("Championnat régional salle — Besançon"))
        .add("phase", QString::fromUtf8(phase))
        .add("distance", QStringLiteral("70 m"));
    return root;
}

} // namespace

EventDocuments::EventDocuments(int archers, quint32 seed, Scores scores)
    : m_scores(scores)
{
    // All archers share this one generator, so the order and number of draws below are part of the
    // content: one draw more or less changes everything after it. A larger event with the same
    // seed begins with the same archers.
    QRandomGenerator r(seed);
    // At least one archer, so the event is never empty.
    archers = qBound(1, archers, 10000);
    m_archers.reserve(archers);
    for (int i = 0; i < archers; ++i) {
        Archer a;
        a.bib = 1 + i;
        a.givenName = QString::fromUtf8(pick(firstNames, r));
        a.familyName = QString::fromUtf8(pick(lastNames, r)).toUpper();
        a.club = QString::fromUtf8(pick(clubs, r));
        a.category = QString::fromUtf8(pick(categories, r));
        // Four archers share a target: index 5 gives "2B".
        a.target = QString::number(1 + i / 4) + QChar('A' + i % 4);
        // 5 to 9, as the upper bound is exclusive.
        const int skill = r.bounded(5, 10);
        for (int k = 0; k < 72; ++k) {
            // The offset runs from -3 to 1, so skill 9 scores 6 to 10 and is the only one that can
            // reach a ten.
            const int arrow = qBound(0, skill + r.bounded(-3, 2), 10);
            a.arrows << arrow;
            // The extra draw happens only for a ten, so xs never exceeds the number of tens.
            if (arrow == 10 && r.bounded(3) == 0)
                ++a.xs;
        }
        m_archers << a;
    }
}

QByteArray EventDocuments::ranking(int sequence, LineEnds ends, Style style) const
{
    // Indices are sorted instead of the archers, whose bib order position() and matches() rely on.
    QVector<int> order(m_archers.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable, so equal totals stay in bib order; they still get different ranks, since the rank
    // simply counts up.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return total(m_archers[a].arrows) > total(m_archers[b].arrows); });
    Node rows = Node::array();
    int rank = 0;
    for (int i : order) {
        const Archer &a = m_archers[i];
        Node ends6 = Node::array();
        int tens = 0;
        for (int e = 0; e < 12; ++e) {
            int end = 0;
            for (int k = 0; k < 6; ++k) {
                // Twelve ends of six cover the 72 arrows: end 2, arrow 3 is index 15.
                end += a.arrows[e * 6 + k];
                tens += a.arrows[e * 6 + k] == 10;
            }
            ends6.append(end);
        }
        // The arrows of the twelfth end, indices 66 to 71, as strings and not numbers.
        Node last = Node::array();
        for (int k = 66; k < 72; ++k)
            last.append(QString::number(a.arrows[k]));
        Node row = Node::object();
        row.add("rank", ++rank)
            .add("bib", a.bib)
            .add("givenName", a.givenName)
            .add("familyName", a.familyName)
            .add("club", a.club)
            .add("category", a.category)
            .add("ends", std::move(ends6))
            .add("lastEnd", std::move(last))
            .add("total", total(a.arrows));
        // The points per arrow, unrounded: 8.569444444444445.
        if (m_scores == Scores::WithDecimals)
            row.add("average", Node::real(total(a.arrows) / double(a.arrows.size())));
        // Added after the optional average, which therefore sits between total and tens in the
        // serializer's order.
        row.add("tens", tens).add("xs", a.xs);
        rows.append(std::move(row));
    }
    Node root = header("ranking", sequence, "Qualifications");
    root.add("ranking", std::move(rows));
    return render(root, ends, style);
}

QByteArray EventDocuments::position(int sequence, LineEnds ends, Style style) const
{
    Node rows = Node::array();
    for (const Archer &a : m_archers) {
        Node row = Node::object();
        row.add("target", a.target)
            .add("bib", a.bib)
            .add("givenName", a.givenName)
            .add("familyName", a.familyName)
            .add("club", a.club)
            .add("category", a.category);
        rows.append(std::move(row));
    }
    Node root = header("position", sequence, "Qualifications");
    root.add("positions", std::move(rows));
    return render(root, ends, style);
}

QByteArray EventDocuments::matches(int sequence, LineEnds ends, Style style) const
{
    // The match's arrows so far, a set of three at each sequence.
    const int shot = 3 * (1 + (sequence - 1) % 5);
    const auto side = [&](const Archer &a, int sets) {
        Node n = Node::object();
        n.add("bib", a.bib).add("givenName", a.givenName).add("familyName", a.familyName).add("club", a.club);
        n.add("sets", sets);
        // Rounded to hundredths, as a scoreboard shows it: 8.67, 9.0.
        if (m_scores == Scores::WithDecimals) {
            int points = 0;
            for (int k = 0; k < shot; ++k)
                points += a.arrows[k];
            // The factor 100.0 keeps the division in floating point: 26 points in 3 arrows give
            // 866.67, rounded to 867, thus 8.67.
            n.add("average", Node::real(std::round(100.0 * points / shot) / 100));
        }
        return n;
    };
    Node rows = Node::array();
    // Neighbours in bib order meet, in at most 32 matches; with an odd number of archers the last
    // one has no opponent and is left out.
    for (int i = 0; i + 1 < m_archers.size() && i < 64; i += 2) {
        const Archer &a = m_archers[i];
        const Archer &b = m_archers[i + 1];
        // Makes the score move with each sequence while both sides add up to 6: a total of 617
        // gives 2 to 4 at sequence 1 and 3 to 3 at sequence 2.
        const int setsA = (total(a.arrows) + sequence) % 7;
        const int setsB = 6 - setsA;
        Node row = Node::object();
        row.add("round", QStringLiteral("1/16 de finale"))
            .add("target", QString::number(1 + i / 2))
            .add("archer1", side(a, setsA))
            .add("archer2", side(b, setsB))
            .add("winner", setsA > setsB ? a.bib : b.bib);
        rows.append(std::move(row));
    }
    Node root = header("matches", sequence, "Phases finales");
    root.add("matches", std::move(rows));
    return render(root, ends, style);
}

QByteArray EventDocuments::byType(const QString &type, int sequence, LineEnds ends, Style style) const
{
    if (type == QLatin1String("position"))
        return position(sequence, ends, style);
    if (type == QLatin1String("matches"))
        return matches(sequence, ends, style);
    // Any other name, not just "ranking", ends up here without an error.
    return ranking(sequence, ends, style);
}
