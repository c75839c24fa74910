/*
 * Stores entries as records appended to numbered segment files, with an index in memory that says
 * where each payload lies. open() locks the folder and replays the segments in ascending order;
 * append() adds an entry record and remove() a done record, and segments are deleted from the
 * oldest on once none of their entries is live. Writes are synced in groups, by a timer that hands
 * the work to one pool thread. When the disk fails, entries are kept in memory, and a later
 * append() writes them out after a retry interval. Signals are only noted during the work and sent
 * by flushSignals() at the end of the public calls.
 */
#include "deliveryqueue.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace {

// File header: magic, format version, three zero bytes, then the next
// sequence number to give as it stood when the file was started or cut back
// (little endian), a floor for the numbers given after a restart.
constexpr char FileMagic[4] = {'M', 'X', 'D', 'Q'};
// A file with another version makes open() fail and is left as it is.
constexpr quint8 FormatVersion = 1;
constexpr qint64 FileHeaderSize = 16;

// Record header, little endian: magic (4), type (1), page (1), zero (2),
// payload length (4), CRC-32 of the payload (4), sequence number (8),
// zero (4), CRC-32 of the 28 bytes before it (4). The header's own checksum
// keeps a torn or stray length from sending the reading astray.
constexpr char RecordMagic[4] = {'M', 'X', 'R', 'C'};
constexpr qint64 RecordHeaderSize = 32;
// The values are stored in the files, so they must not change. A done record says that the entry
// with its sequence number is gone, and it may stand in a later segment than the entry.
enum RecordType : quint8 { EntryRecord = 1, DoneRecord = 2 };

// CRC-32 (the one of zlib and Ethernet), eight bytes per step: at the sizes
// of rankings, a byte at a time would cost more than the write.
struct Crc32Tables
{
    // t[0] is the usual table for one byte; t[s][i] is the effect of byte i when s more bytes
    // follow it. That lets eight lookups be combined in one step.
    quint32 t[8][256];
    Crc32Tables()
    {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        // Each table comes from the one before by pushing one zero byte through it, so the order
        // of s matters.
        for (int s = 1; s < 8; ++s)
            for (int i = 0; i < 256; ++i)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
};

quint32 crc32(const char *data, qint64 size)
{
    // Built at the first call; the language makes this safe with several threads.
    static const Crc32Tables tables;
    const auto &t = tables.t;
    const auto *p = reinterpret_cast<const uchar *>(data);
    quint32 crc = 0xffffffffu;
    for (; size >= 8; p += 8, size -= 8) {
        const quint32 one = qFromLittleEndian<quint32>(p) ^ crc;
        const quint32 two = qFromLittleEndian<quint32>(p + 4);
        // The first byte of the eight has seven more behind it and so uses t[7], the last one
        // t[0]. The checksum so far is folded into the first four bytes only. A header's 28 bytes
        // take three such steps, and the 4 left over go through the loop below.
        crc = t[7][one & 0xff] ^ t[6][(one >> 8) & 0xff] ^ t[5][(one >> 16) & 0xff] ^ t[4][one >> 24] ^ t[3][two & 0xff]
            ^ t[2][(two >> 8) & 0xff] ^ t[1][(two >> 16) & 0xff] ^ t[0][two >> 24];
    }
    for (; size > 0; ++p, --size)
        crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void encodeFileHeader(char *out, quint64 nextSeq)
{
    // Clears bytes 5 to 7 too, which nothing below sets.
    std::memset(out, 0, FileHeaderSize);
    std::memcpy(out, FileMagic, sizeof FileMagic);
    out[4] = char(FormatVersion);
    qToLittleEndian<quint64>(nextSeq, out + 8);
}

void encodeRecordHeader(char *out, RecordType type, quint8 page, quint32 length, quint32 crc, quint64 seq)
{
    std::memset(out, 0, RecordHeaderSize);
    std::memcpy(out, RecordMagic, sizeof RecordMagic);
    out[4] = char(type);
    out[5] = char(page);
    qToLittleEndian<quint32>(length, out + 8);
    qToLittleEndian<quint32>(crc, out + 12);
    qToLittleEndian<quint64>(seq, out + 16);
    // Computed last, as it covers bytes 0 to 27, the zero ones included: a field set after it
    // would make the header fail its check.
    qToLittleEndian<quint32>(crc32(out, 28), out + 28);
}

struct RecordHeader
{
    RecordType type = EntryRecord;
    quint8 page = 0;
    quint32 length = 0;
    quint32 crc = 0;
    quint64 seq = 0;
};

// Null when the header is whole, else what is wrong with it.
const char *decodeRecordHeader(const char *in, RecordHeader *h)
{
    // The cheap comparison goes first, as findRecord() calls this for every byte that looks like
    // the start of a record.
    if (std::memcmp(in, RecordMagic, sizeof RecordMagic) != 0)
        return "no record magic";
    if (qFromLittleEndian<quint32>(in + 28) != crc32(in, 28))
        return "record header checksum mismatch";
    h->type = RecordType(quint8(in[4]));
    h->page = quint8(in[5]);
    h->length = qFromLittleEndian<quint32>(in + 8);
    h->crc = qFromLittleEndian<quint32>(in + 12);
    h->seq = qFromLittleEndian<quint64>(in + 16);
    // The page becomes an index into m_pages during replay, so one out of range must be refused
    // here, even under a right checksum.
    if (h->type == EntryRecord && h->page < DeliveryQueue::PageCount)
        return nullptr;
    // A done record has no payload. The page is not looked at, since the sequence number alone
    // finds the entry.
    if (h->type == DoneRecord && h->length == 0)
        return nullptr;
    return "unknown record";
}

// The offset of the next whole record header at or after `from`, whose
// payload fits in the file; -1 if there is none.
qint64 findRecord(int fd, qint64 from, qint64 size);

QString segmentName(quint32 id)
{
    // Padded to six digits, so 7 gives queue-000007.log. A number above 999999 just gets longer:
    // open() sorts by the parsed number and not by the name.
    return QStringLiteral("queue-%1.log").arg(id, 6, 10, QLatin1Char('0'));
}

QString osError(const QString &path, int error)
{
    return path + QStringLiteral(": ") + qt_error_string(error);
}

// The few file operations the queue needs: reads and writes at an offset,
// so that no file position is shared, and the data-only sync.
namespace io {
#ifdef Q_OS_UNIX
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

int makeDir(const QString &path)
{
    // open() calls this after mkpath() has failed, to get the system's reason, which mkpath() does
    // not tell.
    return ::mkdir(native(path).constData(), 0700) == 0 ? 0 : errno;
}

int openFile(const QString &path, bool create, int *error)
{
    // Creating also empties a file of that name that is already there, so it must only be asked
    // for a number not in use.
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    int fd;
    do {
        fd = ::open(native(path).constData(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        *error = errno;
    return fd;
}

int openDirectory(const QString &path)
{
    return ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

qint64 fileSize(int fd, int *error)
{
    struct stat st;
    if (::fstat(fd, &st) == 0)
        return st.st_size;
    *error = errno;
    return -1;
}

// What was read; short only at the end of the file; -1 on an error.
qint64 readAt(int fd, char *data, qint64 size, qint64 offset, int *error)
{
    // One pread() may give less than asked without being at the end, so reading goes on until the
    // size is reached or a call returns 0.
    qint64 done = 0;
    while (done < size) {
        const ssize_t r = ::pread(fd, data + done, size_t(size - done), off_t(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *error = errno;
            return -1;
        }
        if (r == 0)
            break;
        done += r;
    }
    return done;
}

// The header and the body in one call, without copying the body.
bool writeAt(int fd, qint64 offset, const char *head, qint64 headSize, const char *body, qint64 bodySize, int *error)
{
    const qint64 total = headSize + bodySize;
    qint64 done = 0;
    while (done < total) {
        // The kernel may take only a part, and the pieces are worked out anew each time. With a
        // header of 32 bytes and a body of 100, a first call that takes 50 leaves done at 50, and
        // the next one writes 82 bytes from body + 18.
        iovec iov[2];
        int n = 0;
        if (done < headSize) {
            iov[n++] = {const_cast<char *>(head + done), size_t(headSize - done)};
            if (bodySize > 0)
                iov[n++] = {const_cast<char *>(body), size_t(bodySize)};
        } else {
            iov[n++] = {const_cast<char *>(body + (done - headSize)), size_t(total - done)};
        }
        const ssize_t w = ::pwritev(fd, iov, n, off_t(offset + done));
        if (w < 0 && errno == EINTR)
            continue;
        // A call that writes nothing is taken as a full disk; trying again could go on for ever.
        if (w <= 0) {
            *error = w < 0 ? errno : ENOSPC;
            return false;
        }
        done += w;
    }
    return true;
}

bool truncateAt(int fd, qint64 size, int *error)
{
    while (::ftruncate(fd, off_t(size)) != 0) {
        if (errno != EINTR) {
            *error = errno;
            return false;
        }
    }
    return true;
}

int syncFile(int fd)
{
#ifdef Q_OS_LINUX
    // fdatasync() leaves out metadata such as the times, but still writes a changed file size,
    // without which appended records could not be read back.
    return ::fdatasync(fd) == 0 ? 0 : errno;
#else
    return ::fsync(fd) == 0 ? 0 : errno;
#endif
}

int syncDirectory(int fd)
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

int duplicate(int fd)
{
    // The new descriptor stands for the same open file and stays valid when the original is
    // closed, which startSync() relies on.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void closeFile(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int removeFile(const QString &path)
{
    return ::unlink(native(path).constData()) == 0 ? 0 : errno;
}
#else
// Not ported yet: open() fails with this and the queue works in memory.
int makeDir(const QString &)
{
    return ENOSYS;
}
int openFile(const QString &, bool, int *error)
{
    *error = ENOSYS;
    return -1;
}
int openDirectory(const QString &)
{
    return -1;
}
qint64 fileSize(int, int *error)
{
    *error = ENOSYS;
    return -1;
}
qint64 readAt(int, char *, qint64, qint64, int *error)
{
    *error = ENOSYS;
    return -1;
}
bool writeAt(int, qint64, const char *, qint64, const char *, qint64, int *error)
{
    *error = ENOSYS;
    return false;
}
bool truncateAt(int, qint64, int *error)
{
    *error = ENOSYS;
    return false;
}
int syncFile(int)
{
    return ENOSYS;
}
int syncDirectory(int)
{
    return ENOSYS;
}
int duplicate(int)
{
    return -1;
}
void closeFile(int)
{
}
int removeFile(const QString &)
{
    return ENOSYS;
}
#endif
} // namespace io

qint64 findRecord(int fd, qint64 from, qint64 size)
{
    constexpr qint64 Window = 1 << 20;
    QByteArray buffer;
    for (qint64 pos = from; size - pos >= RecordHeaderSize;) {
        // A full window is 1048607 bytes, in which a header can start at offsets 0 to 1048575, so
        // the next window begins 1048576 further on. At the end of the file, n is what is left and
        // the step leaves 31 bytes, too few for a header, which ends the loop.
        const qint64 n = qMin(Window + RecordHeaderSize - 1, size - pos);
        buffer.resize(int(n));
        int error = 0;
        if (io::readAt(fd, buffer.data(), n, pos, &error) != n)
            return -1;
        const char *const begin = buffer.constData();
        const char *const last = begin + n - RecordHeaderSize;
        for (const char *p = begin; p <= last; ++p) {
            // Only the bytes where a whole header still fits are searched, so decodeRecordHeader()
            // never reads past the buffer.
            p = static_cast<const char *>(std::memchr(p, RecordMagic[0], size_t(last - p + 1)));
            if (!p)
                break;
            RecordHeader h;
            // The payload's own checksum is not looked at here: replaySegment() checks it when it
            // reads the record.
            if (!decodeRecordHeader(p, &h)
                && (h.type == DoneRecord || h.length <= size - (pos + (p - begin)) - RecordHeaderSize))
                return pos + (p - begin);
        }
        // The windows overlap by a header less one byte, so that none is
        // missed across their border.
        pos += n - (RecordHeaderSize - 1);
    }
    return -1;
}

} // namespace

DeliveryQueue::DeliveryQueue(QObject *parent)
    : QObject(parent)
{
    // A child, so that it moves with the queue to another thread.
    m_syncTimer.setParent(this);
    m_syncTimer.setSingleShot(true);
    connect(&m_syncTimer, &QTimer::timeout, this, &DeliveryQueue::startSync);
    // With one thread, sync tasks run one after another and never side by side.
    m_syncPool.setMaxThreadCount(1);
}

DeliveryQueue::~DeliveryQueue()
{
    // Waits for the pool, which must happen while the members the task uses still exist.
    close();
}

bool DeliveryQueue::open(const QString &folder)
{
    // Whatever was open is synced and let go first, so open() can be called again for another
    // folder.
    close();
    m_folder = folder;
    m_nextSeq = 1;

    if (!QDir().mkpath(folder)) {
        const int error = io::makeDir(folder);
        fail(osError(folder, error ? error : EACCES), false);
        flushSignals();
        return false;
    }

    m_lock = std::make_unique<QLockFile>(folder + QStringLiteral("/queue.lock"));
    // The lock is stale only when its process has gone, however long a
    // live one has held it.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        qint64 pid = 0;
        QString host, application;
        const QString reason
            = m_lock->error() == QLockFile::LockFailedError && m_lock->getLockInfo(&pid, &host, &application)
            ? QStringLiteral("in use by another running copy (process %1)").arg(pid)
            : QStringLiteral("its lock file cannot be made");
        m_lock.reset();
        fail(folder + QStringLiteral(": ") + reason, false);
        flushSignals();
        return false;
    }
    m_dirFd = io::openDirectory(folder);

    std::vector<quint32> ids;
    const QRegularExpression pattern(QStringLiteral("^queue-(\\d+)\\.log$"));
    const QStringList names = QDir(folder).entryList({QStringLiteral("queue-*.log")}, QDir::Files);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        bool ok = false;
        const quint32 id = match.hasMatch() ? match.captured(1).toUInt(&ok) : 0;
        if (ok && id > 0)
            ids.push_back(id);
    }
    // Replay must go from old to new: a done record only removes an entry that has been read
    // before it.
    std::sort(ids.begin(), ids.end());

    QString error;
    bool usable = true;
    for (const quint32 id : ids) {
        const int replayed = replaySegment(id, &error);
        if (replayed < 0) {
            usable = false;
            break;
        }
        if (replayed == 0)
            m_segments.erase(id);
    }
    if (usable && m_segments.empty()) {
        // The number is one past the highest seen, even when those files held nothing and were
        // deleted. With no file at all it is 1; 0 is kept free to mean no segment.
        usable = createSegment(ids.empty() ? 1 : ids.back() + 1);
        if (!usable)
            error = m_error;
    }
    if (!usable) {
        // What was read is let go: the files stay as they are for a later
        // run that can use them.
        for (auto &[id, segment] : m_segments)
            io::closeFile(segment.fd);
        m_segments.clear();
        for (auto &page : m_pages)
            page.clear();
        m_bytes = 0;
        io::closeFile(m_dirFd);
        m_dirFd = -1;
        m_lock.reset();
        // createSegment() may have recorded this failure already, as one that can be resumed.
        // fail() ignores a second message while one stands, so it is cleared to have the failure
        // recorded as final.
        m_error.clear();
        fail(error, false);
        flushSignals();
        return false;
    }

    // New records go to the segment with the highest number.
    m_active = m_segments.rbegin()->first;
    // Set before the clean-up below, whose removals write done records only while this is true.
    m_onDisk = true;
    if (totalCount() == 0)
        startAfresh();
    else
        deleteDoneSegments();
    // The newest entry stays even alone above the bound, as in append().
    m_droppedToReport += makeRoom(0, 1);
    flushSignals();
    // Not simply true: cutting back the file or writing done records above may have failed and
    // switched the queue to memory.
    return m_onDisk;
}

// 1: replayed, 0: a file that holds nothing, deleted; -1: the folder cannot
// be used, *error says why.
int DeliveryQueue::replaySegment(quint32 id, QString *error)
{
    // The segment is in the map from here on, also when -1 is returned, so that open() finds its
    // descriptor and closes it.
    Segment &segment = m_segments[id];
    segment.path = m_folder + QLatin1Char('/') + segmentName(id);
    int err = 0;
    segment.fd = io::openFile(segment.path, false, &err);
    const qint64 size = segment.fd < 0 ? -1 : io::fileSize(segment.fd, &err);
    if (size < 0) {
        *error = osError(segment.path, err);
        return -1;
    }
    if (size < FileHeaderSize) {
        // Its making was cut short: nothing was ever written to it.
        qDebug().noquote() << QStringLiteral("Delivery queue: %1 has no whole file header (%2 bytes), deleted")
                                  .arg(segment.path)
                                  .arg(size);
        io::closeFile(segment.fd);
        io::removeFile(segment.path);
        m_dirDirty = true;
        return 0;
    }
    char fileHeader[FileHeaderSize];
    if (io::readAt(segment.fd, fileHeader, FileHeaderSize, 0, &err) != FileHeaderSize) {
        *error = osError(segment.path, err);
        return -1;
    }
    if (std::memcmp(fileHeader, FileMagic, sizeof FileMagic) != 0) {
        *error = segment.path + QStringLiteral(": not a delivery queue file");
        return -1;
    }
    if (quint8(fileHeader[4]) != FormatVersion) {
        *error = QStringLiteral("%1: written in format %2, this program reads format %3")
                     .arg(segment.path)
                     .arg(quint8(fileHeader[4]))
                     .arg(FormatVersion);
        return -1;
    }
    // Overwritten by each later segment, so after the replay it belongs to the last one, which
    // becomes the active one.
    m_activeHeaderSeq = qFromLittleEndian<quint64>(fileHeader + 8);
    m_nextSeq = qMax(m_nextSeq, m_activeHeaderSeq);

    qint64 offset = FileHeaderSize;
    const char *torn = nullptr;
    QByteArray payload;
    while (offset < size) {
        char header[RecordHeaderSize];
        RecordHeader h;
        if (size - offset < RecordHeaderSize) {
            torn = "short record header";
            break;
        }
        if (io::readAt(segment.fd, header, RecordHeaderSize, offset, &err) != RecordHeaderSize) {
            *error = osError(segment.path, err);
            return -1;
        }
        if ((torn = decodeRecordHeader(header, &h))) {
            // Damage in the middle of a file costs only the records it
            // hit: reading goes on at the next whole record, if any.
            const qint64 next = findRecord(segment.fd, offset + 1, size);
            if (next < 0)
                break;
            qDebug().noquote() << QStringLiteral("Delivery queue: %1: %2 at offset %3, %4 damaged bytes skipped")
                                      .arg(segment.path, QLatin1String(torn))
                                      .arg(offset)
                                      .arg(next - offset);
            // Cleared, as this damage has been passed over: if it stayed set at the end of the
            // loop, the whole records after it would be cut off.
            torn = nullptr;
            offset = next;
            continue;
        }
        if (h.type == EntryRecord) {
            // The header is whole, so its length is right: the file ends
            // before the payload does.
            if (h.length > size - offset - RecordHeaderSize) {
                // Leaves the loop with the offset still at this record's header, so the header is
                // cut off along with the partial payload.
                torn = "short payload";
                break;
            }
            payload.resize(int(h.length));
            if (io::readAt(segment.fd, payload.data(), h.length, offset + RecordHeaderSize, &err) != h.length) {
                *error = osError(segment.path, err);
                return -1;
            }
            // The header passed its own checksum, so the length can be used to step exactly over
            // the damaged payload to the next record.
            if (crc32(payload.constData(), h.length) != h.crc) {
                qDebug().noquote() << QStringLiteral("Delivery queue: %1: entry %2 at offset %3 has a damaged payload, "
                                                     "skipped")
                                          .arg(segment.path)
                                          .arg(h.seq)
                                          .arg(offset);
                offset += RecordHeaderSize + h.length;
                continue;
            }
            int page;
            // A number given twice (the first record was lost to a power
            // cut, or so it seemed): the later record is the one.
            if (find(h.seq, &page))
                forget(h.seq, page);
            Slot slot;
            slot.page = Page(h.page);
            slot.segment = id;
            // Slots point at the payload and not at the record: a record at offset 16 has its
            // payload at 48.
            slot.offset = offset + RecordHeaderSize;
            slot.length = h.length;
            slot.crc = h.crc;
            m_pages[h.page].emplace(h.seq, std::move(slot));
            m_bytes += h.length;
            ++segment.live;
        } else {
            int page;
            // Finding nothing is normal: the entry's segment may have been deleted already, while
            // this record lives on in a newer one.
            if (find(h.seq, &page))
                forget(h.seq, page);
        }
        // Done records count too. When the entry's own segment is gone, its done record may be the
        // last trace that the number was given.
        m_nextSeq = qMax(m_nextSeq, h.seq + 1);
        offset += RecordHeaderSize + h.length;
    }
    if (torn) {
        qDebug().noquote() << QStringLiteral("Delivery queue: %1: %2 at offset %3, the %4 bytes from there on ignored")
                                  .arg(segment.path, QLatin1String(torn))
                                  .arg(offset)
                                  .arg(size - offset);
        // Cut off, so that records written after it can be found again.
        if (io::truncateAt(segment.fd, offset, &err))
            segment.dirty = true;
    }
    // The next record is written here. After a cut this is the end of the last record read, and
    // the write covers what follows even if the truncation failed.
    segment.size = offset;
    return 1;
}

bool DeliveryQueue::createSegment(quint32 id)
{
    Segment segment;
    segment.path = m_folder + QLatin1Char('/') + segmentName(id);
    int error = 0;
    segment.fd = io::openFile(segment.path, true, &error);
    char header[FileHeaderSize];
    // The header carries the next number, so a restart goes on from there even if the older
    // segments, with the records that showed it, are gone.
    encodeFileHeader(header, m_nextSeq);
    if (segment.fd < 0 || !io::writeAt(segment.fd, 0, header, FileHeaderSize, nullptr, 0, &error)) {
        if (segment.fd >= 0) {
            // The segment has not joined m_segments and m_active is unchanged, so after this
            // clean-up the queue stands as it did before the call.
            io::closeFile(segment.fd);
            io::removeFile(segment.path);
        }
        fail(osError(segment.path, error), true);
        return false;
    }
    segment.size = FileHeaderSize;
    m_active = id;
    m_activeHeaderSeq = m_nextSeq;
    // The file's name is an entry in the directory, which needs a sync of its own to outlast a
    // power cut.
    m_dirDirty = true;
    // The assignment gives back the element in the map, so that one is marked and not the local
    // copy.
    markDirty(m_segments[id] = segment, true);
    return true;
}

void DeliveryQueue::close()
{
    // Comes first, as it needs the open descriptors and waits for the worker. The lock is given up
    // only after the files are closed, so no other process opens them in between. Entries held
    // only in memory are gone after this call.
    sync();
    for (auto &[id, segment] : m_segments)
        io::closeFile(segment.fd);
    m_segments.clear();
    m_active = 0;
    io::closeFile(m_dirFd);
    m_dirFd = -1;
    m_dirDirty = false;
    m_lock.reset();
    for (auto &page : m_pages)
        page.clear();
    m_bytes = 0;
    m_pendingDone.clear();
    m_onDisk = false;
    m_resumable = false;
    m_error.clear();
    m_folder.clear();
}

quint64 DeliveryQueue::append(Page page, const QByteArray &payload)
{
    // Nothing is spared with a keep of 0, so a payload larger than the bound empties the queue and
    // then stands in it alone. Done before the number is taken and the entry joins, so the new
    // entry cannot be the one dropped.
    m_droppedToReport += makeRoom(payload.size(), 0);
    const quint64 seq = m_nextSeq++;
    Slot slot;
    slot.page = page;
    slot.length = quint32(payload.size());
    slot.crc = crc32(payload.constData(), payload.size());
    // Resuming writes the older held entries first, so this one follows them in the file. If any
    // of it fails, the slot keeps segment 0 and the payload stays in memory; the caller gets a
    // valid number either way.
    if (!(m_onDisk || maybeResume()) || !writeEntry(seq, slot, payload))
        slot.held = payload;
    m_pages[index(page)].emplace(seq, std::move(slot));
    m_bytes += payload.size();
    flushSignals();
    return seq;
}

bool DeliveryQueue::writeEntry(quint64 seq, Slot &slot, const QByteArray &payload)
{
    char header[RecordHeaderSize];
    encodeRecordHeader(header, EntryRecord, quint8(slot.page), slot.length, slot.crc, seq);
    if (!writeRecord(header, payload.constData(), slot.length, true))
        return false;
    // Looked up only after the write, which may have moved on to a new segment.
    Segment &segment = m_segments[m_active];
    slot.segment = m_active;
    // The size already includes the record. From 16, a payload of 100 makes the file 148 bytes
    // long, and 148 - 100 = 48 is just behind the 32-byte header.
    slot.offset = segment.size - slot.length;
    ++segment.live;
    return true;
}

bool DeliveryQueue::writeDone(quint64 seq)
{
    char header[RecordHeaderSize];
    encodeRecordHeader(header, DoneRecord, 0, 0, 0, seq);
    // Does not start the sync timer: a done record lost to a power cut brings an entry back but
    // loses none. The segment is still marked dirty, so the record goes with the next group.
    return writeRecord(header, nullptr, 0, false);
}

bool DeliveryQueue::writeRecord(const char *header, const char *payload, qint64 length, bool armSync)
{
    const qint64 size = RecordHeaderSize + length;
    Segment *segment = &m_segments[m_active];
    // A segment that holds only its header takes a record of any size, else one above the limit
    // would open new files without end. With a limit of 1000, a segment of 900 bytes and a record
    // of 132, the record goes to the next segment.
    if (segment->size > FileHeaderSize && segment->size + size > m_segmentLimit) {
        if (!createSegment(m_active + 1))
            return false;
        segment = &m_segments[m_active];
    }
    int error = 0;
    if (!io::writeAt(segment->fd, segment->size, header, RecordHeaderSize, payload, length, &error)) {
        // A partial record is cut off so that the next one follows the last
        // whole one; if even that fails, the next write covers it.
        int ignored;
        io::truncateAt(segment->fd, segment->size, &ignored);
        fail(osError(segment->path, error), true);
        return false;
    }
    // Moved on only after a complete write, so the size marks the end of the last whole record.
    segment->size += size;
    markDirty(*segment, armSync);
    return true;
}

bool DeliveryQueue::remove(quint64 seq)
{
    int page;
    if (!find(seq, &page))
        return false;
    removeSlot(seq, page);
    flushSignals();
    return true;
}

// Takes the entry out of the index and the counts and writes nothing, so replay can use it too.
// The entry must exist on that page. One held in memory has segment 0, which is never in
// m_segments, so no live count changes for it.
void DeliveryQueue::forget(quint64 seq, int page)
{
    const auto it = m_pages[page].find(seq);
    m_bytes -= it->second.length;
    const auto segment = m_segments.find(it->second.segment);
    if (segment != m_segments.end())
        --segment->second.live;
    m_pages[page].erase(it);
}

void DeliveryQueue::removeSlot(quint64 seq, int page)
{
    // Read before forget() erases the slot.
    const bool written = m_pages[page].at(seq).segment != 0;
    forget(seq, page);
    // The done record comes first, also when the files are cut back next:
    // a program killed in between then leaves no entry without it.
    if (written && !(m_onDisk && writeDone(seq)))
        m_pendingDone << seq;
    if (totalCount() == 0)
        startAfresh();
    else
        deleteDoneSegments();
}

// Drops the lowest number across all pages until `needed` more bytes fit or only `keep` entries
// are left. With a bound of 100, entries of 40, 30 and 20 and 30 needed, 120 is too much: the 40
// goes, 80 fits, and 1 is returned.
int DeliveryQueue::makeRoom(qint64 needed, qsizetype keep)
{
    int dropped = 0;
    while (m_bytes + needed > m_byteBound && totalCount() > keep) {
        int oldest = -1;
        for (int p = 0; p < PageCount; ++p) {
            if (!m_pages[p].empty() && (oldest < 0 || m_pages[p].begin()->first < m_pages[oldest].begin()->first))
                oldest = p;
        }
        removeSlot(m_pages[oldest].begin()->first, oldest);
        ++dropped;
    }
    if (dropped > 0)
        qDebug().noquote() << QStringLiteral("Delivery queue: %1 oldest entries given up to stay under %2 bytes")
                                  .arg(dropped)
                                  .arg(m_byteBound);
    return dropped;
}

bool DeliveryQueue::deleteSegment(std::map<quint32, Segment>::iterator it)
{
    io::closeFile(it->second.fd);
    // If the deletion below fails, the segment stays listed without a descriptor: sync() passes
    // over it, and closing it again at the next try does nothing.
    it->second.fd = -1;
    it->second.dirty = false;
    const int error = io::removeFile(it->second.path);
    if (error != 0 && error != ENOENT) {
        // Kept in the list so that no newer file, with done records for
        // its entries, goes before it; tried again at the next removal.
        qDebug().noquote() << "Delivery queue: cannot delete" << osError(it->second.path, error);
        return false;
    }
    m_segments.erase(it);
    m_dirDirty = true;
    return true;
}

void DeliveryQueue::deleteDoneSegments()
{
    while (m_segments.size() > 1) {
        const auto it = m_segments.begin();
        // Stops at the first segment still in use, even if later ones have no live entries, as
        // those may hold done records for it. With live counts 2, 0 and an active third, nothing
        // goes; once the first reaches 0, both go.
        if (it->first == m_active || it->second.live > 0 || !deleteSegment(it))
            break;
    }
}

// Called when no entry is left: deletes the segments before the active one and cuts that one back
// to its header. Older files go first, because the done records for their entries may stand in the
// active one. If a deletion fails, the active file is left whole for that reason.
void DeliveryQueue::startAfresh()
{
    // No segment is active after a failed open(), when the queue works in memory alone.
    if (m_active == 0)
        return;
    while (m_segments.begin()->first != m_active) {
        const auto oldest = m_segments.begin();
        if (!deleteSegment(oldest))
            return;
    }
    Segment &segment = m_segments[m_active];
    // Already empty, with the right number in the header, so there is nothing to write. Pending
    // done records are dropped, as no file holds an entry they could apply to.
    if (segment.size == FileHeaderSize && m_activeHeaderSeq == m_nextSeq) {
        m_pendingDone.clear();
        return;
    }
    // The header first: cut first and killed before the header, the file
    // would let a restart give numbers that were given already.
    char header[FileHeaderSize];
    encodeFileHeader(header, m_nextSeq);
    int error = 0;
    if (!io::writeAt(segment.fd, 0, header, FileHeaderSize, nullptr, 0, &error)
        || !io::truncateAt(segment.fd, FileHeaderSize, &error)) {
        fail(osError(segment.path, error), true);
        return;
    }
    segment.size = FileHeaderSize;
    m_activeHeaderSeq = m_nextSeq;
    m_pendingDone.clear();
    markDirty(segment, false);
}

bool DeliveryQueue::maybeResume()
{
    // A failure in open() is not resumable. After others, a try is made at most once per interval,
    // so that a broken disk does not slow down each append().
    if (!m_resumable || m_active == 0 || m_failedAt.elapsed() < m_retryInterval)
        return false;
    // Restarted before the attempt, so that a failed one also waits the full interval.
    m_failedAt.start();
    // Done records first: written after the entries, a failure between
    // would bring removed entries back.
    for (const quint64 seq : qAsConst(m_pendingDone)) {
        if (!writeDone(seq))
            return false;
    }
    m_pendingDone.clear();
    std::vector<std::pair<quint64, Slot *>> held;
    for (auto &page : m_pages) {
        for (auto &[seq, slot] : page) {
            if (slot.segment == 0)
                held.emplace_back(seq, &slot);
        }
    }
    // They were collected page by page; sorted, they reach the file in the order they were given.
    std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &[seq, slot] : held) {
        // Entries written so far have their segment set and are not collected again, so the next
        // attempt goes on with the rest.
        if (!writeEntry(seq, *slot, slot->held))
            return false;
        slot->held = QByteArray();
    }
    // Only now, with everything held written out. A failure before this point finds the old
    // message still standing, so it is not reported a second time.
    m_onDisk = true;
    m_error.clear();
    m_restoredToReport = true;
    qDebug().noquote() << "Delivery queue: writing to" << m_folder << "again," << held.size()
                       << "entries held in memory written out";
    return true;
}

void DeliveryQueue::fail(const QString &message, bool resumable)
{
    // Restarted also for a repeated failure, which is otherwise ignored: only the first one in a
    // row is recorded and reported.
    m_failedAt.start();
    if (!m_onDisk && !m_error.isEmpty())
        return;
    m_onDisk = false;
    m_resumable = resumable;
    m_error = message;
    m_failureToReport = true;
    qDebug().noquote() << "Delivery queue: keeping entries in memory," << message;
}

void DeliveryQueue::flushSignals()
{
    if (m_failureToReport) {
        // Each flag is cleared before its signal goes out, since a receiver may call back into the
        // queue and reach this function again.
        m_failureToReport = false;
        emit storageFailed(m_error);
    }
    if (m_restoredToReport) {
        m_restoredToReport = false;
        emit storageRestored();
    }
    if (m_droppedToReport > 0) {
        const int count = m_droppedToReport;
        m_droppedToReport = 0;
        emit dropped(count);
    }
}

DeliveryQueue::Slot *DeliveryQueue::find(quint64 seq, int *page)
{
    for (int p = 0; p < PageCount; ++p) {
        const auto it = m_pages[p].find(seq);
        if (it != m_pages[p].end()) {
            if (page)
                *page = p;
            return &it->second;
        }
    }
    return nullptr;
}

qsizetype DeliveryQueue::totalCount() const
{
    qsizetype n = 0;
    for (const auto &page : m_pages)
        n += qsizetype(page.size());
    return n;
}

QVector<quint64> DeliveryQueue::seqs(Page page) const
{
    QVector<quint64> result;
    result.reserve(int(count(page)));
    for (const auto &entry : m_pages[index(page)])
        result << entry.first;
    return result;
}

std::optional<DeliveryQueue::Entry> DeliveryQueue::head(Page page)
{
    // A reference, so that the loop sees the removals entry() makes.
    const auto &waiting = m_pages[index(page)];
    while (!waiting.empty()) {
        // An entry that cannot be read is removed by entry(): the loop ends.
        if (std::optional<Entry> e = entry(waiting.begin()->first))
            return e;
    }
    return std::nullopt;
}

std::optional<DeliveryQueue::Entry> DeliveryQueue::entry(quint64 seq)
{
    int page;
    const Slot *slot = find(seq, &page);
    if (!slot)
        return std::nullopt;
    Entry e;
    e.seq = seq;
    e.page = slot->page;
    if (slot->segment == 0) {
        e.payload = slot->held;
        return e;
    }
    // The segment must be there: it is not deleted while its live count includes this entry.
    const Segment &segment = m_segments.at(slot->segment);
    e.payload.resize(int(slot->length));
    int error = 0;
    const qint64 got = io::readAt(segment.fd, e.payload.data(), slot->length, slot->offset, &error);
    if (got == slot->length && crc32(e.payload.constData(), got) == slot->crc)
        return e;
    // Logged before the removal, which may delete the segment that `segment` refers to.
    qDebug().noquote() << QStringLiteral("Delivery queue: entry %1 in %2 cannot be read back (%3), given up")
                              .arg(seq)
                              .arg(segment.path,
                                   got < 0                  ? qt_error_string(error)
                                       : got < slot->length ? QStringLiteral("file too short")
                                                            : QStringLiteral("checksum mismatch"));
    removeSlot(seq, page);
    ++m_droppedToReport;
    flushSignals();
    return std::nullopt;
}

void DeliveryQueue::markDirty(Segment &segment, bool arm)
{
    segment.dirty = true;
    if (arm)
        armSync();
}

void DeliveryQueue::armSync()
{
    // A running timer is not started again, so steady writing cannot put the sync off: the wait
    // counts from the first write of a group. While a task runs nothing is started, and
    // takeSyncResults() arms the timer for what was written meanwhile.
    if (!m_syncTimer.isActive() && m_syncsInFlight == 0)
        m_syncTimer.start(m_syncDelay);
}

void DeliveryQueue::startSync()
{
    // Duplicates of the descriptors: the worker syncs them while this
    // thread goes on writing, deleting and closing the originals.
    QVector<int> files;
    for (auto &[id, segment] : m_segments) {
        if (!segment.dirty)
            continue;
        // Cleared before the sync and not after it: a write that comes while the worker runs sets
        // it again and is covered by the next group.
        segment.dirty = false;
        const int fd = io::duplicate(segment.fd);
        if (fd >= 0)
            files << fd;
        else
            io::syncFile(segment.fd);
    }
    const int dir = m_dirDirty ? io::duplicate(m_dirFd) : -1;
    m_dirDirty = false;
    if (files.isEmpty() && dir < 0)
        return;
    ++m_syncsInFlight;
    m_syncPool.start([this, files, dir] {
        int error = 0;
        for (const int fd : files) {
            const int e = io::syncFile(fd);
            // Keeps the first error and still syncs and closes the remaining descriptors.
            error = error ? error : e;
            io::closeFile(fd);
        }
        if (dir >= 0) {
            const int e = io::syncDirectory(dir);
            error = error ? error : e;
            io::closeFile(dir);
        }
        int none = 0;
        // Set only when no earlier error waits to be taken, and before the count below is raised,
        // so that a reader who sees this task counted also sees its error.
        if (error)
            m_syncError.compare_exchange_strong(none, error);
        ++m_syncsDone;
        // The queue waits for this task before it goes, so it is still there.
        QMetaObject::invokeMethod(
            this, [this] { takeSyncResults(); }, Qt::QueuedConnection);
    });
}

void DeliveryQueue::takeSyncResults()
{
    // Taking the values resets them, so a queued call that arrives after sync() has collected the
    // results finds 0 and counts nothing twice.
    const int done = m_syncsDone.exchange(0);
    m_syncsInFlight -= done;
    m_syncCount += done;
    const int error = m_syncError.exchange(0);
    if (error && m_onDisk)
        fail(osError(m_folder, error), true);
    // armSync() did nothing for writes made while the task ran, so they get their timer here.
    for (const auto &[id, segment] : m_segments) {
        if (segment.dirty) {
            armSync();
            break;
        }
    }
    flushSignals();
}

void DeliveryQueue::sync()
{
    m_syncTimer.stop();
    m_syncPool.waitForDone();
    takeSyncResults();
    // Stopped a second time, as takeSyncResults() may have started it for segments still dirty;
    // those are synced right below.
    m_syncTimer.stop();
    int error = 0;
    bool synced = false;
    for (auto &[id, segment] : m_segments) {
        if (segment.dirty && segment.fd >= 0) {
            segment.dirty = false;
            synced = true;
            const int e = io::syncFile(segment.fd);
            error = error ? error : e;
        }
    }
    if (m_dirDirty && m_dirFd >= 0) {
        m_dirDirty = false;
        synced = true;
        const int e = io::syncDirectory(m_dirFd);
        error = error ? error : e;
    }
    // Counts as one, however many files were synced.
    if (synced)
        ++m_syncCount;
    if (error && m_onDisk)
        fail(osError(m_folder, error), true);
    flushSignals();
}

bool DeliveryQueue::hasUnsyncedWrites() const
{
    // A task in flight counts as unsynced, because startSync() clears the dirty flags before the
    // data has reached the disk.
    if (m_syncTimer.isActive() || m_syncsInFlight > 0 || m_dirDirty)
        return true;
    for (const auto &[id, segment] : m_segments) {
        if (segment.dirty)
            return true;
    }
    return false;
}
