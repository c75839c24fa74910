// Appends documents to the delivery store in FOLDER, and prints "stored
// <seq> <page> <size>" once each append has returned, until it is killed
// or has appended COUNT.
//
//   store_writer FOLDER COUNT

#include "delivery/deliverystore.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    DeliveryStore store;
    if (!store.open(args.at(1)))
        return 1;
    const int count = args.at(2).toInt();
    for (int i = 0; i < count; ++i) {
        const auto page = DeliveryStore::Page(i % DeliveryStore::PageCount);
        const QByteArray payload(1000 + (i * 7919) % 40000, char('a' + i % 26));
        const quint64 seq = store.append(page, payload);
        std::printf("stored %llu %d %d\n", static_cast<unsigned long long>(seq), int(page), int(payload.size()));
        std::fflush(stdout);
    }
    return 0;
}
