#include "refusedfile.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// The site's pages, as the names of their update pages say them.
QString pageWord(WaitingIndex::Page page)
{
    switch (page) {
    case WaitingIndex::Page::Ranking:
        return QStringLiteral("ranking");
    case WaitingIndex::Page::Position:
        return QStringLiteral("positions");
    case WaitingIndex::Page::Matches:
        return QStringLiteral("matches");
    }
    return QStringLiteral("page");
}

const QString NamePattern = QStringLiteral("\\d{8}-\\d{6}-\\d{3}-(ranking|positions|matches)(-\\d+)?\\.txt");

const QRegularExpression &refusedName()
{
    static const QRegularExpression pattern(QLatin1Char('^') + NamePattern + QLatin1Char('$'));
    return pattern;
}

const QRegularExpression &leftoverName()
{
    static const QRegularExpression pattern(QLatin1Char('^') + NamePattern + QStringLiteral("\\.[A-Za-z0-9]{6}$"));
    return pattern;
}

QByteArray sized(const char *title, qsizetype size)
{
    return QByteArray(title) + " (" + QByteArray::number(qint64(size)) + " octet(s)):\n";
}

} // namespace

QString RefusedFile::fileName(const QDateTime &at, WaitingIndex::Page page, int n)
{
    QString name = at.toString(QStringLiteral("yyyyMMdd-hhmmss-zzz")) + QLatin1Char('-') + pageWord(page);
    if (n > 1)
        name += QLatin1Char('-') + QString::number(n);
    return name + QStringLiteral(".txt");
}

bool RefusedFile::isRefusedFile(const QString &name)
{
    return refusedName().match(name).hasMatch();
}

bool RefusedFile::isLeftover(const QString &name)
{
    return leftoverName().match(name).hasMatch();
}

QStringList RefusedFile::toRemove(const QStringList &names, int kept)
{
    QStringList remove;
    QStringList refused;
    for (const QString &name : names) {
        if (isLeftover(name))
            remove << name;
        else if (isRefusedFile(name))
            refused << name;
    }
    // The names begin with the time of the refusal; "-2" comes after the
    // name without it.
    std::sort(refused.begin(), refused.end(),
              [](const QString &a, const QString &b) { return a.chopped(4) < b.chopped(4); });
    const qsizetype beyond = refused.size() - std::max(kept, 0);
    for (qsizetype i = 0; i < beyond; ++i)
        remove << refused.at(i);
    return remove;
}

QByteArray RefusedFile::content(const Document &document)
{
    const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray(document.data).replace('+', ' '));
    QByteArray out;
    out.reserve(512 + document.answer.size() + decoded.size());
    out += "Document refusé par le site web MERLOX, gardé pour le support.\n\n";
    // With its offset from UTC, which a local time alone would not show.
    const QDateTime at = document.at.toOffsetFromUtc(document.at.offsetFromUtc());
    out += "Heure: " + at.toString(Qt::ISODateWithMs).toUtf8() + '\n';
    out += "Page: " + document.path.toUtf8() + '\n';
    out += "Adresse: " + document.url.toUtf8() + '\n';
    out += "Statut: " + QByteArray::number(document.status) + "\n\n";
    out += sized("Réponse du site", document.answer.size());
    out += document.answer;
    if (!document.answer.isEmpty() && !document.answer.endsWith('\n'))
        out += '\n';
    out += '\n';
    out += sized("Document envoyé, champ data décodé", decoded.size());
    out += decoded;
    if (!decoded.endsWith('\n'))
        out += '\n';
    return out;
}
