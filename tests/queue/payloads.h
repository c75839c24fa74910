#pragma once

#include <QByteArray>

// The payload of the i-th entry of a test: letters from a generator seeded
// with i, so that each entry is told apart from every other and from a
// shifted piece of one.
inline QByteArray testPayload(int i, int size)
{
    QByteArray p(size, Qt::Uninitialized);
    quint32 x = 2654435761u * quint32(i + 1);
    for (int k = 0; k < size; ++k) {
        x = x * 1103515245u + 12345u;
        p[k] = char('a' + (x >> 16) % 26);
    }
    return p;
}
