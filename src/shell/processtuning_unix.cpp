#include "processtuning.h"

#include <QtGlobal>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef Q_OS_LINUX
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

void keepFreedMemoryForReuse()
{
#ifdef __GLIBC__
    // Every document passes through buffers of tens of KB in the link's and
    // the publisher's threads: the frame, the parsed document, its compact
    // text and the form body. By default the allocator hands such blocks back
    // to the system as soon as they are freed and faults fresh pages in for
    // the next document, which costs more than the work on the bytes. A few
    // MB kept for reuse make that cost go away.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}

void letWorkersGoFirst()
{
#ifdef Q_OS_LINUX
    // On a machine with few cores, a document woken in the link's or the
    // publisher's thread could wait for the CPU while the window draws a
    // frame: the scheduler lets a thread that is awake preempt a running one
    // only once the running one is well ahead of it. With a lower weight the
    // window's thread is preempted at once. Threads are made with their
    // creator's value: the workers, started before this, keep theirs; the
    // window's own helper threads, started after, share the window's.
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, thread);
    if (errno == 0)
        setpriority(PRIO_PROCESS, thread, qMin(nice + WindowThreadNiceStep, 19));
#endif
}
