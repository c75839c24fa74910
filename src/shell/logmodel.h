#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <vector>

class QTime;

// The status lines of the run, as the operator's log area shows them: each
// line stamped with its local time of arrival, "hh:mm:ss:zzz: " followed by
// the text. Nothing is ever removed.
//
// An event gives about a hundred thousand lines. They are kept as UTF-8 in
// large blocks with a small index entry per line, so that adding a line costs
// the same at the end of the run as at its start and the whole log takes
// little more memory than its bytes; a line becomes a QString only while a
// view shows it or a copy asks for it.
//
// Views see new lines at most ten times a second, as one insertion of all
// the rows added since: a view redraws once per batch instead of once per
// line, which is most of what a busy event costs the window. The file of
// the run and line() and text() have every line at once.
class LogModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // Bytes per storage block; a longer line gets a block of its own.
    static constexpr int BlockSize = 64 * 1024;
    // Shortest time between two batches of rows shown to views; the first
    // line after a quiet spell is shown on the next turn of the event loop.
    static constexpr int BatchIntervalMs = 100;

    explicit LogModel(QObject *parent = nullptr);
    ~LogModel() override;

    // The stamp a line arriving at this local time gets.
    static QString prefix(const QTime &time);

    // Every line kept, those not yet shown to views included.
    int count() const { return int(m_lines.size()); }

    // The stamped line of this row; empty outside the model.
    Q_INVOKABLE QString line(int row) const;
    // The stamped lines from first to last, both included and in either
    // order, joined by "\n"; rows outside the model are left out.
    Q_INVOKABLE QString text(int first, int last) const;
    // The same text on the desktop's clipboard.
    Q_INVOKABLE void copy(int first, int last) const;

    // Bytes held for the lines, index included.
    qint64 memoryUse() const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    // Every stamped line as it is added, in UTF-8; for the file of the run.
    void lineAdded(const QByteArray &line);
    // Once per batch of rows shown to views: a view that follows the newest
    // line moves once per batch, not once per line.
    void linesAdded();

public slots:
    // Adds the status line stamped with the current local time.
    void append(const QString &logString);
    void appendAt(const QTime &arrival, const QString &logString);
    // Shows the lines not yet shown to views now.
    void showPending();

private:
    struct Block
    {
        std::unique_ptr<char[]> bytes;
        quint32 capacity;
        quint32 used;
    };
    struct Line
    {
        quint32 block;
        quint32 offset;
        quint32 size;
    };

    const char *bytesOf(const Line &line) const { return m_blocks[line.block].bytes.get() + line.offset; }
    void store(const QByteArray &line);

    std::vector<Block> m_blocks;
    std::vector<Line> m_lines;
    // The line being added; kept to reuse its allocation.
    QByteArray m_scratch;
    // Rows the views know of; the lines after them wait for the next batch.
    int m_shown = 0;
    QTimer m_announce;
    QElapsedTimer m_sinceBatch;
};
