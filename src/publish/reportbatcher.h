#pragma once

#include "reportbatch.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QObject>

class Publisher;

// Gathers what a publisher tells, in the publisher's thread, into batches for
// the window's thread. Each status line is stamped as it is told, with the
// same local clock as the log area's, so that a line shows the time it
// happened, not the time the window's thread got to it.
//
// What is told after a quiet spell goes at the next turn of the publisher's
// event loop; while documents stream, a batch goes at most every
// MinIntervalMs, so that the window wakes a few times a second however many
// documents and answers a second brings. The operator sees the same lines,
// stamps and order, at most a tenth of a second later.
//
// A child of the publisher: it goes to the publisher's thread with it and is
// destroyed with it.
class ReportBatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr int MinIntervalMs = 100;

    explicit ReportBatcher(Publisher *publisher);
    ~ReportBatcher() override;

signals:
    // What was told since the last batch, in the order told.
    void reported(ReportBatch batch);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // The batch goes out once the reports posted before this turn ended are
    // handled: a burst of documents already waiting in the thread's queue
    // joins the same batch. Within MinIntervalMs of the last batch, it goes
    // once that interval is over.
    void flushSoon();
    void flush();

    ReportBatch m_batch;
    bool m_flushPosted = false;
    QBasicTimer m_flushTimer;
    QElapsedTimer m_sinceFlush;
};
