/*
 * Stores stamped lines as bytes in append-only blocks and lets views catch up later. appendAt
 * stores a line and signals it at once, then makes sure the single-shot timer is running; its
 * timeout has showPending announce the waiting rows as one insertion. rowCount and data go by
 * m_shown, while line, text and copy reach everything stored.
 */
#include "logmodel.h"

#include "common/localclock.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTime>

#include <algorithm>

namespace {

// "hh:mm:ss:zzz: "
constexpr int PrefixSize = ClockStampSize + 2;

// Adds no terminating NUL, so the result must be read by its length, PrefixSize.
void writePrefix(char *out, const QTime &time)
{
    writeClockStamp(out, time, ':');
    out[ClockStampSize] = ':';
    out[ClockStampSize + 1] = ' ';
}

} // namespace

LogModel::LogModel(QObject *parent)
    : QAbstractListModel(parent)
{
    m_scratch.reserve(256);
    m_announce.setSingleShot(true);
    m_announce.setTimerType(Qt::PreciseTimer);
    connect(&m_announce, &QTimer::timeout, this, &LogModel::showPending);
}

LogModel::~LogModel() = default;

QString LogModel::prefix(const QTime &time)
{
    char stamp[PrefixSize];
    writePrefix(stamp, time);
    return QString::fromLatin1(stamp, PrefixSize);
}

QString LogModel::line(int row) const
{
    if (row < 0 || row >= count())
        return QString();
    const Line &l = m_lines[size_t(row)];
    return QString::fromUtf8(bytesOf(l), int(l.size));
}

QString LogModel::text(int first, int last) const
{
    if (first > last)
        std::swap(first, last);
    // With five lines kept, text(7, 2) is swapped to 2..7 and cut to 2..4. A range wholly outside
    // stays inverted after the cut and gives an empty string.
    first = std::max(first, 0);
    last = std::min(last, count() - 1);
    if (first > last)
        return QString();

    // Starts with the separators: rows 2 to 4 need two newlines.
    qsizetype total = last - first;
    for (int row = first; row <= last; ++row)
        total += m_lines[size_t(row)].size;
    QByteArray joined;
    joined.reserve(int(total));
    for (int row = first; row <= last; ++row) {
        if (row != first)
            joined += '\n';
        const Line &l = m_lines[size_t(row)];
        joined.append(bytesOf(l), int(l.size));
    }
    return QString::fromUtf8(joined);
}

void LogModel::copy(int first, int last) const
{
    const QString selected = text(first, last);
    // Without a GUI application there is no clipboard to reach.
    if (selected.isEmpty() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    QGuiApplication::clipboard()->setText(selected);
}

qint64 LogModel::memoryUse() const
{
    qint64 bytes = qint64(m_lines.capacity() * sizeof(Line) + m_blocks.capacity() * sizeof(Block));
    for (const Block &b : m_blocks)
        bytes += b.capacity;
    return bytes;
}

int LogModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_shown;
}

QVariant LogModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)
        || index.row() >= m_shown)
        return QVariant();
    return line(index.row());
}

QHash<int, QByteArray> LogModel::roleNames() const
{
    return {{Qt::DisplayRole, QByteArrayLiteral("display")}};
}

void LogModel::append(const QString &logString)
{
    appendAt(localTimeNow(), logString);
}

void LogModel::appendAt(const QTime &arrival, const QString &logString)
{
    m_scratch.resize(PrefixSize);
    writePrefix(m_scratch.data(), arrival);
    m_scratch += logString.toUtf8();

    store(m_scratch);
    emit countChanged();
    emit lineAdded(m_scratch);
    if (!m_announce.isActive()) {
        // A batch shown 40 ms ago leaves 60 ms to wait; after 100 ms or more, or before any batch,
        // the wait is zero. A timer already running will cover this line too.
        const qint64 since = m_sinceBatch.isValid() ? m_sinceBatch.elapsed() : qint64(BatchIntervalMs);
        m_announce.start(int(std::max<qint64>(0, BatchIntervalMs - since)));
    }
}

void LogModel::showPending()
{
    // A direct call may come while the timer runs; its timeout would find nothing new.
    m_announce.stop();
    if (m_shown == count())
        return;
    beginInsertRows(QModelIndex(), m_shown, count() - 1);
    // The row count may change only between the begin and end calls, which is why rowCount reports
    // m_shown and not count().
    m_shown = count();
    endInsertRows();
    m_sinceBatch.start();
    emit linesAdded();
}

void LogModel::store(const QByteArray &line)
{
    const auto size = quint32(line.size());
    if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < size) {
        // A line never spans blocks: a 150-byte line that meets 100 free bytes leaves them unused
        // and opens a new block.
        const quint32 capacity = std::max(quint32(BlockSize), size);
        m_blocks.push_back({std::unique_ptr<char[]>(new char[capacity]), capacity, 0});
    }
    Block &block = m_blocks.back();
    std::copy_n(line.constData(), size, block.bytes.get() + block.used);
    // Recorded before used grows, so the offset is where this line starts. Blocks are addressed by
    // index because the vector may move its elements as it grows.
    m_lines.push_back({quint32(m_blocks.size() - 1), block.used, size});
    block.used += size;
}
