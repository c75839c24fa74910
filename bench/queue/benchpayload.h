#pragma once

#include <QByteArray>

// The store's benchmarks' documents: 30 KB of letters, different for each
// number and the same from run to run.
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
