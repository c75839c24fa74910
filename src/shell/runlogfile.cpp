/*
 * Writes a run's status lines to a new file named after its start time, and prunes the files of
 * earlier runs. write() turns each line into a single line of text and gathers it in m_pending;
 * flush() empties that buffer when it reaches the threshold, when the zero-interval timer fires,
 * or at destruction. The timer needs an event loop in the object's thread. If the file could not
 * be opened, the object stays usable and drops what it is given.
 */
#include "runlogfile.h"

#include <QDebug>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// yyyyMMdd-hhmmss-zzz, with a counter when two runs start in the same
// millisecond.
const QRegularExpression &runFileName()
{
    // Anchored at both ends, so that removeOldRuns() leaves other files in the folder alone, such
    // as a notes.log.
    static const QRegularExpression pattern(QStringLiteral("^\\d{8}-\\d{6}-\\d{3}(-\\d+)?\\.log$"));
    return pattern;
}

} // namespace

RunLogFile::RunLogFile(const QString &folder, const QDateTime &start, QObject *parent)
    : QObject(parent)
{
    m_pending.reserve(WriteThreshold);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &RunLogFile::flush);

    const QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        qDebug().noquote() << QStringLiteral("Run log: cannot make the folder %1, the run is not written to a file")
                                  .arg(QDir::toNativeSeparators(folder));
        return;
    }
    const QString stamp = start.toString(QStringLiteral("yyyyMMdd-hhmmss-zzz"));
    QString name = stamp + QStringLiteral(".log");
    for (int n = 1; dir.exists(name); ++n)
        name = QStringLiteral("%1-%2.log").arg(stamp).arg(n);
    m_file.setFileName(dir.filePath(name));
    // NewOnly makes the open fail, rather than empty another run's file, if the name was taken
    // since the check above. Unbuffered passes each write straight to the system, so flush() sees
    // a failure at once and flushed lines outlive a crash of the program.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        qDebug().noquote() << QStringLiteral("Run log: cannot open %1 (%2), the run is not written to a file")
                                  .arg(QDir::toNativeSeparators(m_file.fileName()), m_file.errorString());
        return;
    }
    removeOldRuns(folder);
}

RunLogFile::~RunLogFile()
{
    flush();
}

QString RunLogFile::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/logs");
}

QString RunLogFile::fileName() const
{
    return m_file.isOpen() ? m_file.fileName() : QString();
}

void RunLogFile::write(const QByteArray &line)
{
    if (!m_file.isOpen())
        return;
    // Only the new bytes are scanned: the line ends already in the buffer must stay real ones.
    const int start = m_pending.size();
    m_pending += line;
    // A reply of the site may bring line breaks of its own.
    for (int i = start; i < m_pending.size(); ++i) {
        const char c = m_pending.at(i);
        if (c == '\r' || c == '\n') {
            // A CR LF pair counts as one break: "a\r\nb" becomes a, backslash, n, b. The extra
            // step of i below passes over the two characters put in, so the scan goes on at b.
            const bool pair = c == '\r' && i + 1 < m_pending.size() && m_pending.at(i + 1) == '\n';
            m_pending.replace(i, pair ? 2 : 1, "\\n", 2);
            ++i;
        }
    }
    m_pending += '\n';
    if (m_pending.size() >= WriteThreshold)
        flush();
    else if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void RunLogFile::flush()
{
    // A flush that the timer did not start would otherwise leave it armed for an empty buffer.
    m_flushTimer.stop();
    if (m_pending.isEmpty() || !m_file.isOpen())
        return;
    const qint64 written = m_file.write(m_pending);
    // Holds for an error (-1) and for a short write alike.
    if (written != m_pending.size() && !m_failed) {
        // Once: a full disk would otherwise say it for every line.
        m_failed = true;
        qDebug().noquote() << QStringLiteral("Run log: writing %1 failed (%2)")
                                  .arg(QDir::toNativeSeparators(m_file.fileName()), m_file.errorString());
    }
    // Emptied even after a failed write, so that the buffer cannot grow without end. Unlike
    // clear(), resize(0) keeps the memory reserved in the constructor.
    m_pending.resize(0);
}

void RunLogFile::removeOldRuns(const QString &folder)
{
    QDir dir(folder);
    // This run's file also matches the pattern; left out by name, it survives even if the clock
    // was set back and it sorts among the oldest.
    const QString own = QFileInfo(m_file.fileName()).fileName();
    QStringList runs;
    // With 25 older runs, the loop below removes the first 25 - 19 = 6, leaving 19 and this one.
    // With 19 or fewer its bound is not positive and nothing goes.
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
        if (name != own && runFileName().match(name).hasMatch())
            runs << name;
    // The names sort in the order of the runs' start.
    for (int i = 0; i < runs.size() - (KeptRuns - 1); ++i)
        if (!dir.remove(runs.at(i)))
            qDebug().noquote()
                << QStringLiteral("Run log: cannot remove %1").arg(QDir::toNativeSeparators(dir.filePath(runs.at(i))));
}
