/*
 * Appends reports to one list in call order, filling the fields a kind does not use with zero, a
 * null time or an empty string; the waiting count is overwritten in place.
 */
#include "reportbatch.h"

void ReportBatch::addLine(const QTime &stamp, const QString &line)
{
    m_reports.append({Kind::Line, 0, stamp, line, QString()});
}

void ReportBatch::addPopup(int icon, const QString &title, const QString &content)
{
    m_reports.append({Kind::Popup, icon, QTime(), content, title});
}

void ReportBatch::addLinkStatus(int linkStatus)
{
    m_reports.append({Kind::LinkStatus, linkStatus, QTime(), QString(), QString()});
}

void ReportBatch::addAccountNeeded()
{
    m_reports.append({Kind::AccountNeeded, 0, QTime(), QString(), QString()});
}

void ReportBatch::setWaitingCount(int waitingCount)
{
    m_waitingCount = waitingCount;
}
