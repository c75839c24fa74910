#pragma once

// How the process shares memory and the CPU between the window and the
// workers, set the way each platform's allocator and scheduler need.

// Process-wide allocator settings for a stream of documents of tens of KB;
// start-up calls it before building the objects.
void keepFreedMemoryForReuse();

// How much nicer than the worker threads the window's thread runs, on Linux.
constexpr int WindowThreadNiceStep = 5;
// Gives the calling (window's) thread a lower share of the CPU than the
// threads it has started so far, where the scheduler needs it.
void letWorkersGoFirst();
