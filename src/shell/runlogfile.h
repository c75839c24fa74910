#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

// The status lines of one run in a file of their own,
// <folder>/<yyyyMMdd-hhmmss-zzz>.log named after the local start time, UTF-8,
// one line per status line; so that what the operator saw can still be read
// after the program has gone. Only the files of the last runs are kept.
//
// Lines are gathered in memory and written together at the end of the turn
// of the event loop that brought them, so a burst costs one write and a crash
// loses at most the lines of that moment. A folder that cannot be written
// leaves the program working without the file.
class RunLogFile : public QObject
{
    Q_OBJECT

public:
    // The runs whose files are kept, this one included.
    static constexpr int KeptRuns = 20;
    // Gathered bytes that are written at once, without waiting for the end
    // of the turn.
    static constexpr int WriteThreshold = 64 * 1024;

    // Opens this run's file in the folder, making the folder if needed, and
    // removes the files of older runs beyond the kept number.
    explicit RunLogFile(const QString &folder, const QDateTime &start = QDateTime::currentDateTime(),
                        QObject *parent = nullptr);
    ~RunLogFile() override;

    // The program's folder for the files: "logs" in its data folder.
    static QString defaultFolder();

    bool isOpen() const { return m_file.isOpen(); }
    // Empty when the file could not be opened.
    QString fileName() const;

public slots:
    // One stamped status line in UTF-8, without line end. Line breaks inside
    // it are written as "\n", so that every status line stays one line.
    void write(const QByteArray &line);
    void flush();

private:
    void removeOldRuns(const QString &folder);

    QFile m_file;
    QByteArray m_pending;
    QTimer m_flushTimer;
    bool m_failed = false;
};
