#pragma once

#include "reportbatch.h"

#include <QObject>

class Publisher;

// Gathers what a publisher tells, in the publisher's thread, into one batch
// per turn of that thread's event loop. Each status line is stamped as it is
// told, with the same local clock as the log area's, so that a line shows the
// time it happened, not the time the window's thread got to it.
//
// A child of the publisher: it goes to the publisher's thread with it and is
// destroyed with it.
class ReportBatcher : public QObject
{
    Q_OBJECT

public:
    explicit ReportBatcher(Publisher *publisher);
    ~ReportBatcher() override;

signals:
    // Once per turn in which the publisher told something.
    void reported(ReportBatch batch);

private:
    // The batch goes out once the reports posted before this turn ended are
    // handled: a burst of documents already waiting in the thread's queue
    // joins the same batch.
    void flushSoon();
    void flush();

    ReportBatch m_batch;
    bool m_flushPosted = false;
};
