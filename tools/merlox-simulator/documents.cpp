#include "documents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <numeric>

namespace {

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

QByteArray render(const QJsonObject &root, EventDocuments::LineEnds ends)
{
    if (ends == EventDocuments::LineEnds::None)
        return QJsonDocument(root).toJson(QJsonDocument::Compact);
    QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
    if (ends == EventDocuments::LineEnds::CarriageReturnLineFeed)
        text.replace("\n", "\r\n");
    return text;
}

QJsonObject header(const char *type, int sequence)
{
    return QJsonObject {{"dataType", QString::fromLatin1(type)},
                        {"sequence", sequence},
                        {"event", QStringLiteral("Championnat régional salle — Besançon")},
                        {"distance", QStringLiteral("70 m")}};
}

} // namespace

EventDocuments::EventDocuments(int archers, quint32 seed)
{
    QRandomGenerator r(seed);
    archers = qBound(1, archers, 10000);
    m_archers.reserve(archers);
    for (int i = 0; i < archers; ++i) {
        Archer a;
        a.name = QString::fromUtf8(pick(firstNames, r)) + ' ' + QString::fromUtf8(pick(lastNames, r)).toUpper();
        a.club = QString::fromUtf8(pick(clubs, r));
        a.category = QString::fromUtf8(pick(categories, r));
        a.target = QString::number(1 + i / 4) + QChar('A' + i % 4);
        a.licence = QString::number(100000 + r.bounded(900000)) + QChar('A' + r.bounded(26));
        const int skill = r.bounded(5, 10);
        for (int k = 0; k < 72; ++k) {
            const int arrow = qBound(0, skill + r.bounded(-3, 2), 10);
            a.arrows << arrow;
            if (arrow == 10 && r.bounded(3) == 0)
                ++a.xs;
        }
        m_archers << a;
    }
}

QByteArray EventDocuments::ranking(int sequence, LineEnds ends) const
{
    QVector<int> order(m_archers.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return total(m_archers[a].arrows) > total(m_archers[b].arrows); });
    QJsonArray rows;
    int rank = 0;
    for (int i : order) {
        const Archer &a = m_archers[i];
        QJsonArray ends6;
        int tens = 0;
        for (int e = 0; e < 12; ++e) {
            int end = 0;
            for (int k = 0; k < 6; ++k) {
                end += a.arrows[e * 6 + k];
                tens += a.arrows[e * 6 + k] == 10;
            }
            ends6.append(end);
        }
        QJsonArray last;
        for (int k = 66; k < 72; ++k)
            last.append(a.arrows[k] == 10 ? QStringLiteral("10") : QString::number(a.arrows[k]));
        rows.append(QJsonObject {{"rank", ++rank},
                                 {"licence", a.licence},
                                 {"name", a.name},
                                 {"club", a.club},
                                 {"category", a.category},
                                 {"ends", ends6},
                                 {"lastEnd", last},
                                 {"total", total(a.arrows)},
                                 {"tens", tens},
                                 {"xs", a.xs}});
    }
    QJsonObject root = header("ranking", sequence);
    root.insert("phase", QStringLiteral("Qualifications"));
    root.insert("ranking", rows);
    return render(root, ends);
}

QByteArray EventDocuments::position(int sequence, LineEnds ends) const
{
    QJsonArray rows;
    for (const Archer &a : m_archers)
        rows.append(QJsonObject {{"target", a.target}, {"name", a.name}, {"club", a.club}, {"category", a.category}});
    QJsonObject root = header("position", sequence);
    root.insert("positions", rows);
    return render(root, ends);
}

QByteArray EventDocuments::matches(int sequence, LineEnds ends) const
{
    QJsonArray rows;
    for (int i = 0; i + 1 < m_archers.size() && i < 64; i += 2) {
        const Archer &a = m_archers[i];
        const Archer &b = m_archers[i + 1];
        const int setsA = (total(a.arrows) + sequence) % 7;
        const int setsB = 6 - setsA;
        rows.append(QJsonObject {{"round", QStringLiteral("1/16 de finale")},
                                 {"target", QString::number(1 + i / 2)},
                                 {"archer1", QJsonObject {{"name", a.name}, {"club", a.club}, {"sets", setsA}}},
                                 {"archer2", QJsonObject {{"name", b.name}, {"club", b.club}, {"sets", setsB}}},
                                 {"winner", setsA > setsB ? a.name : b.name}});
    }
    QJsonObject root = header("matches", sequence);
    root.insert("matches", rows);
    return render(root, ends);
}

QByteArray EventDocuments::byType(const QString &type, int sequence, LineEnds ends) const
{
    if (type == QLatin1String("position"))
        return position(sequence, ends);
    if (type == QLatin1String("matches"))
        return matches(sequence, ends);
    return ranking(sequence, ends);
}
