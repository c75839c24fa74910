#pragma once

#include "faultydisk.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <random>

// What a power cut after one step of a DiskRecord leaves of the folder. A
// write is on the disk only once a sync of its file that began after it has
// ended, and a change of the folder's entries only once a sync of the
// folder has or, where the record says so (DiskRecord::fileSyncKeepsEntries),
// a sync of a file that this change or a later one made or renamed. Of what
// came after, the disk may hold any part:
//
// - of each file, any of the sectors written since its last sync, each
//   whole, as the system held it after any of the writes to it, in any
//   order (a write is torn at sector boundaries), and any of its
//   truncations;
// - of the folder, any of the files made, renamed or unlinked since its
//   last sync, each change whole and in order; one that no longer applies
//   (a rename of a name that is not there) is lost too.
class PowerCut
{
public:
    static constexpr int SectorSize = 512;

    enum class Survivor { NoUnsyncedWrite, EveryUnsyncedWrite, RandomSubset };

    // The folder as the disk holds it: each entry with its file's number
    // and contents.
    struct Entry
    {
        int file = -1;
        QByteArray contents;
    };
    using Folder = QMap<QString, Entry>;

    // After step `cut` of `record` (-1: before the first).
    PowerCut(const DiskRecord &record, int cut)
        : m_record(record)
        , m_cut(qMin(cut, int(record.events.size()) - 1))
    {
        // The last sync that ended by the cut, of each file and of the
        // folder: what came before its beginning is on the disk.
        m_fileSynced.fill(-1, record.files.size());
        // Where a file's sync keeps the entries: the last change that made
        // or renamed each file, and of each sync, that change as it began.
        QVector<int> lastEntryChange(record.files.size(), -1);
        QHash<int, int> entryChangeSynced;
        for (int i = 0; i <= m_cut; ++i) {
            const DiskRecord::Event &e = record.events.at(i);
            if (e.kind == DiskRecord::Event::Create || e.kind == DiskRecord::Event::Rename) {
                lastEntryChange[e.file] = i;
            } else if (e.kind == DiskRecord::Event::SyncBegin) {
                entryChangeSynced.insert(i, lastEntryChange.at(e.file));
            } else if (e.kind == DiskRecord::Event::SyncEnd) {
                m_fileSynced[e.file] = qMax(m_fileSynced.at(e.file), e.begin);
                if (record.fileSyncKeepsEntries)
                    m_folderSynced = qMax(m_folderSynced, entryChangeSynced.value(e.begin, -1) + 1);
            } else if (e.kind == DiskRecord::Event::FolderSyncEnd) {
                m_folderSynced = qMax(m_folderSynced, e.begin);
            }
        }
    }

    // What the disk holds: nothing written since the syncs, everything, or
    // a part drawn from `seed`.
    Folder survivor(Survivor kind, quint32 seed = 0) const
    {
        std::mt19937 random(seed);
        // How much of what is not synced is on the disk.
        const double keep = std::uniform_real_distribution<double>(0.1, 0.9)(random);
        std::bernoulli_distribution kept(keep);
        const auto chosen
            = [&] { return kind == Survivor::EveryUnsyncedWrite || (kind == Survivor::RandomSubset && kept(random)); };

        QVector<QByteArray> files = m_record.files;
        // What the system held of each file after each step since its sync:
        // each sector as it was after each write to it, and the sizes it
        // was truncated to. The disk may have taken any of these.
        struct Version
        {
            int step;
            qint64 offset;
            QByteArray data; // empty: truncated to `offset`
        };
        QVector<QByteArray> held = files;
        QVector<QVector<Version>> versions(files.size());
        for (int i = 0; i <= m_cut; ++i) {
            const DiskRecord::Event &e = m_record.events.at(i);
            if (e.kind != DiskRecord::Event::Write && e.kind != DiskRecord::Event::Truncate)
                continue;
            if (i < m_fileSynced.at(e.file)) {
                apply(files[e.file], e);
                apply(held[e.file], e);
                continue;
            }
            apply(held[e.file], e);
            if (e.kind == DiskRecord::Event::Truncate) {
                versions[e.file] << Version {i, e.offset, {}};
                continue;
            }
            for (qint64 sector = e.offset / SectorSize; sector * SectorSize < e.offset + e.data.size(); ++sector)
                versions[e.file] << Version {i, sector * SectorSize,
                                             held.at(e.file).mid(int(sector * SectorSize), SectorSize)};
        }
        for (int file = 0; file < files.size(); ++file) {
            if (kind == Survivor::EveryUnsyncedWrite) {
                files[file] = held.at(file);
                continue;
            }
            if (kind == Survivor::NoUnsyncedWrite)
                continue;
            // Of each sector, one of its versions or none; each truncation
            // or none. Then applied in the order the system made them.
            QMap<qint64, QVector<int>> ofSector;
            QVector<int> chosenSteps;
            for (int v = 0; v < versions.at(file).size(); ++v) {
                if (versions.at(file).at(v).data.isEmpty()) {
                    if (kept(random))
                        chosenSteps << v;
                } else {
                    ofSector[versions.at(file).at(v).offset] << v;
                }
            }
            for (const QVector<int> &candidates : qAsConst(ofSector))
                if (kept(random))
                    chosenSteps << candidates.at(std::uniform_int_distribution<int>(0, candidates.size() - 1)(random));
            std::sort(chosenSteps.begin(), chosenSteps.end());
            for (const int v : qAsConst(chosenSteps)) {
                const Version &version = versions.at(file).at(v);
                if (version.data.isEmpty())
                    apply(files[file], m_record.events.at(version.step));
                else
                    write(files[file], version.offset, version.data);
            }
        }

        QMap<QString, int> entries = m_record.entries;
        for (int i = 0; i <= m_cut; ++i) {
            const DiskRecord::Event &e = m_record.events.at(i);
            const bool change = e.kind == DiskRecord::Event::Create || e.kind == DiskRecord::Event::Rename
                || e.kind == DiskRecord::Event::Unlink;
            if (change && (i < m_folderSynced || chosen()))
                applyChange(entries, e);
        }
        Folder folder;
        for (auto it = entries.cbegin(); it != entries.cend(); ++it)
            folder.insert(it.key(), Entry {it.value(), files.at(it.value())});
        return folder;
    }

    // The beginning of the last sync of a file named one of `names` that
    // ended by the cut; -1 if none did. What happened before it is on the
    // disk.
    int lastSyncBegun(const QStringList &names) const
    {
        int last = -1;
        for (int i = 0; i <= m_cut; ++i) {
            const DiskRecord::Event &e = m_record.events.at(i);
            if (e.kind == DiskRecord::Event::SyncEnd && names.contains(m_record.events.at(e.begin).name))
                last = qMax(last, e.begin);
        }
        return last;
    }

    // Writes the folder's files into `path`, which is made.
    static bool lay(const Folder &folder, const QString &path)
    {
        if (!QDir().mkpath(path))
            return false;
        for (auto it = folder.cbegin(); it != folder.cend(); ++it) {
            QFile file(path + QLatin1Char('/') + it.key());
            if (!file.open(QIODevice::WriteOnly) || file.write(it.value().contents) != it.value().contents.size())
                return false;
        }
        return true;
    }

    // What differs between the folder at `path` and `folder`, in words;
    // empty when nothing does.
    static QString differences(const Folder &folder, const QString &path)
    {
        QStringList out;
        const QStringList names = QDir(path).entryList(QDir::Files);
        for (const QString &name : names) {
            QFile file(path + QLatin1Char('/') + name);
            if (!folder.contains(name))
                out << name + QStringLiteral(" is not in the record");
            else if (!file.open(QIODevice::ReadOnly) || file.readAll() != folder.value(name).contents)
                out << name + QStringLiteral(" holds other bytes than the record");
        }
        for (auto it = folder.cbegin(); it != folder.cend(); ++it)
            if (!names.contains(it.key()))
                out << it.key() + QStringLiteral(" is missing");
        return out.join(QStringLiteral("; "));
    }

private:
    static void write(QByteArray &contents, qint64 offset, const QByteArray &data)
    {
        // A gap reads as zeros, as a hole does.
        if (contents.size() < offset + data.size())
            contents.append(QByteArray(int(offset + data.size() - contents.size()), '\0'));
        std::copy(data.cbegin(), data.cend(), contents.begin() + offset);
    }

    static void apply(QByteArray &contents, const DiskRecord::Event &e)
    {
        if (e.kind == DiskRecord::Event::Write)
            write(contents, e.offset, e.data);
        else if (contents.size() > e.offset)
            contents.truncate(int(e.offset));
        else
            contents.append(QByteArray(int(e.offset - contents.size()), '\0'));
    }

    static void applyChange(QMap<QString, int> &entries, const DiskRecord::Event &e)
    {
        switch (e.kind) {
        case DiskRecord::Event::Create:
            if (!entries.contains(e.name))
                entries.insert(e.name, e.file);
            break;
        case DiskRecord::Event::Rename:
            if (entries.value(e.from, -1) == e.file) {
                entries.remove(e.from);
                entries.insert(e.name, e.file);
            }
            break;
        case DiskRecord::Event::Unlink:
            if (entries.value(e.name, -1) == e.file)
                entries.remove(e.name);
            break;
        default:
            break;
        }
    }

    const DiskRecord &m_record;
    const int m_cut;
    QVector<int> m_fileSynced;
    int m_folderSynced = -1;
};
