#pragma once

#include <QMetaType>
#include <QString>
#include <QTime>
#include <QVector>

// What the publisher told the operator during one turn of its thread's event
// loop, in the order it told it: status lines with the local time each was
// told, popups, changes of the publication indicator, and the account asked
// for. The window's thread hears the whole batch in one call instead of a
// call per report; every document otherwise wakes it about five times.
//
// The number of documents waiting is kept once, at its last value: the
// window shows only where it ends, and it changes twice per document.
class ReportBatch
{
public:
    enum class Kind { Line, Popup, LinkStatus, AccountNeeded };

    struct Report
    {
        Kind kind;
        // The popup's icon (a StatusCodes::PopupIcon) or the indicator (a
        // StatusCodes::LinkStatus).
        int value = 0;
        // A line's local time.
        QTime stamp;
        // A line's text, or a popup's content.
        QString text;
        QString title;
    };

    void addLine(const QTime &stamp, const QString &line);
    void addPopup(int icon, const QString &title, const QString &content);
    void addLinkStatus(int linkStatus);
    void addAccountNeeded();
    // Replaces the count an earlier report of the batch gave.
    void setWaitingCount(int waitingCount);

    bool isEmpty() const { return m_reports.isEmpty() && !hasWaitingCount(); }
    const QVector<Report> &reports() const { return m_reports; }
    bool hasWaitingCount() const { return m_waitingCount >= 0; }
    // -1 when no report of the batch gave one.
    int waitingCount() const { return m_waitingCount; }

private:
    QVector<Report> m_reports;
    int m_waitingCount = -1;
};

Q_DECLARE_METATYPE(ReportBatch)
