#include "processtuning.h"

void keepFreedMemoryForReuse()
{
    // The C library's allocator is the process heap here, which has no such
    // thresholds to set from outside: its own policy is left as it is.
}

void letWorkersGoFirst()
{
    // Windows runs the highest-priority thread that is ready, and raises a
    // thread's priority for a moment when the wait it wakes from ends (a
    // socket's data, an event): a worker woken by a document already goes
    // before the window's thread, which keeps its normal priority.
}
