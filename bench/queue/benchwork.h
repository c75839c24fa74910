#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>

// What the store's benchmarks share: their documents and their pace.

// 30 KB of letters, different for each number and the same from run to run.
constexpr int PayloadSize = 30 * 1024;

inline QByteArray payload(int i)
{
    QByteArray p(PayloadSize, Qt::Uninitialized);
    quint32 x = 2654435761u * quint32(i + 1);
    for (int k = 0; k < PayloadSize; ++k) {
        x = x * 1103515245u + 12345u;
        p[k] = char('a' + (x >> 16) % 26);
    }
    return p;
}

// Runs step(0) to step(count - 1): one every paceMs on a precise timer, or
// back to back (paceMs 0) with the events handled between steps.
inline void runPaced(int count, int paceMs, const std::function<void(int)> &step)
{
    if (count <= 0)
        return;
    if (paceMs == 0) {
        for (int i = 0; i < count; ++i) {
            step(i);
            QCoreApplication::processEvents();
        }
        return;
    }
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    int i = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        step(i++);
        if (i == count)
            loop.quit();
    });
    tick.start(paceMs);
    loop.exec();
}
