// Appends to a delivery queue as fast as it can until it is killed, and
// removes what a publisher would: each entry a few places behind, every
// tenth one much later. Writes each step to its standard output as soon as
// the queue has returned from it:
//   a SEQ I    entry I was appended with sequence number SEQ
//   - SEQ      its removal starts
//   r SEQ      its removal returned
// The parent kills it at some point and checks the folder against that.

#include "deliveryqueue.h"
#include "payloads.h"

#include <QCoreApplication>
#include <QVector>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QByteArray &line)
{
    const char *p = line.constData();
    qint64 left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, p, size_t(left));
        if (w <= 0)
            ::_exit(3);
        p += w;
        left -= w;
    }
}

void removeLogged(DeliveryQueue &queue, quint64 seq)
{
    say("- " + QByteArray::number(seq) + '\n');
    queue.remove(seq);
    say("r " + QByteArray::number(seq) + '\n');
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: queue_writer FOLDER SEGMENT_LIMIT\n");
        return 2;
    }
    DeliveryQueue queue;
    queue.setSegmentLimit(args.at(2).toLongLong());
    if (!queue.open(args.at(1))) {
        std::fprintf(stderr, "%s\n", qPrintable(queue.errorString()));
        return 1;
    }
    QVector<quint64> seqs;
    for (int i = 0;; ++i) {
        const quint64 seq
            = queue.append(DeliveryQueue::Page(i % DeliveryQueue::PageCount), testPayload(i, 8000 + (i % 7) * 1000));
        seqs << seq;
        say("a " + QByteArray::number(seq) + ' ' + QByteArray::number(i) + '\n');
        if (i >= 4 && (i - 4) % 10 != 0)
            removeLogged(queue, seqs.at(i - 4));
        if (i >= 60 && (i - 60) % 10 == 0)
            removeLogged(queue, seqs.at(i - 60));
    }
}
