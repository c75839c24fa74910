#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <QThreadStorage>
#endif

// One T for each thread that asks, made at its first use and destroyed when
// the thread ends. Tag tells two users of the same type apart.
//
// A thread_local where the compiler keeps that promise. The Windows build's
// compiler emulates thread-local storage: at a thread's end it may free an
// object's storage before the object's destructor has run, since both are
// thread-exit callbacks run in no set order. The destructor then works on
// freed memory, and when that fault is caught the callbacks' lock stays held,
// so the process hangs at its exit. There the object lives on the heap,
// owned by Qt's thread storage, which deletes it as the thread ends.
template<typename T, typename Tag = T> T &perThread()
{
#ifdef Q_OS_WIN
    static QThreadStorage<T *> storage;
    T *object = storage.localData();
    if (!object) {
        object = new T();
        storage.setLocalData(object);
    }
    return *object;
#else
    thread_local T object;
    return object;
#endif
}
