#include "deliverystore.h"

#include "errortext.h"
#include "storesalvage.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <utility>

DeliveryStore::DeliveryStore(QObject *parent)
    : QObject(parent)
    , m_upkeep(this, m_file, m_health, [this](int error) { logUnsynced(error); })
{
    m_clock.start();
    // A child, so that it moves with the store to another thread.
    m_reopenTimer.setParent(this);
    m_reopenTimer.setSingleShot(true);
    connect(&m_reopenTimer, &QTimer::timeout, this, [this] {
        if (!m_file.isOpen() && m_health.failedResumably()) {
            m_health.tried(now());
            reopen();
        }
        flushSignals();
    });
}

DeliveryStore::~DeliveryStore()
{
    close();
}

QString DeliveryStore::describeError(int code) const
{
    return StoreFile::isBusy(code) ? m_folder + QStringLiteral(": in use by another running copy")
                                   : m_file.reason(code);
}

bool DeliveryStore::open(const QString &folder)
{
    close();
    m_folder = folder;
    m_index.restartNumbers();

    if (!QDir().mkpath(folder)) {
        // The reason, as far as it shows: a file on the way, or no right to
        // make the folder.
        QFileInfo existing(folder);
        while (!existing.exists() && !existing.isRoot() && existing.absolutePath() != existing.absoluteFilePath())
            existing = QFileInfo(existing.absolutePath());
        fail(folder + QStringLiteral(": ") + standardErrorText(existing.isDir() ? EACCES : ENOTDIR), false);
        flushSignals();
        return false;
    }
    const bool opened = openFile(OpenBusyTimeout);
    if (opened) {
        m_health.backInUse();
        m_upkeep.giveBackSpace();
    }
    flushSignals();
    return opened;
}

bool DeliveryStore::openDatabase(int busyTimeout, QString *error, int *code)
{
    finishSalvage(filePath());
    *code = m_file.open(filePath(), busyTimeout);
    if (*code == StoreFile::Ok)
        return true;
    *error = describeError(*code);
    closeDatabase();
    return false;
}

bool DeliveryStore::openFile(int busyTimeout)
{
    QString error;
    int code = StoreFile::Ok;
    const bool opened = openDatabase(busyTimeout, &error, &code);
    if (opened && loadIndex(&code))
        return prepareStatements();
    if (isDamageCode(code)) {
        moveAsideAndRecover({}, m_index.pendingRemovals());
        return m_file.isOpen() && prepareStatements();
    }
    if (opened) {
        fail(describeError(code), false);
        closeDatabase();
        m_index.clear();
        return false;
    }
    // Another copy that holds the file may be closing: the file is tried
    // again.
    fail(error, StoreFile::isBusy(code));
    if (StoreFile::isBusy(code))
        m_reopenTimer.start(qMax(m_health.retryInterval(), MinReopenInterval));
    return false;
}

bool DeliveryStore::loadIndex(int *code)
{
    return checkFile(m_file.handle(), filePath(), code) == FileCheck::Sound && m_file.readIndex(m_index, code);
}

bool DeliveryStore::prepareStatements()
{
    if (m_file.prepareStatements())
        return true;
    fail(describeError(m_file.lastError()), false);
    closeDatabase();
    return false;
}

void DeliveryStore::closeDatabase()
{
    m_upkeep.stopSync();
    m_file.close();
}

void DeliveryStore::moveAsideAndRecover(QVector<quint64> known, const QVector<quint64> &taken)
{
    // A document the site took while the file could not be written is left
    // behind, as is one whose payload no longer matches its checksum.
    const QSet<quint64> leftBehind(taken.cbegin(), taken.cend());
    closeDatabase();
    m_index.clear();
    m_index.restartNumbers();

    const QString path = filePath();
    // The documents carried are durable in the new file before it takes
    // the store's name.
    const Salvage salvage = salvageDamaged(path, std::move(known), leftBehind);
    QString error;
    int code = StoreFile::Ok;
    if (!openDatabase(0, &error, &code)) {
        fail(error, false);
        return;
    }
    qWarning().noquote() << QStringLiteral("Delivery store %1 damaged: moved to %2, %3 document(s) recovered")
                                .arg(path, salvage.aside)
                                .arg(salvage.recovered);
    emit damaged(salvage.aside, salvage.recovered);
    if (!loadIndex(&code)) {
        fail(describeError(code), false);
        closeDatabase();
    }
}

void DeliveryStore::damageFound()
{
    // What only memory holds goes into the new file: documents kept in
    // memory after a failed write and refusals not yet written. Removals
    // not yet written keep their documents out of it.
    m_recovering = true;
    WaitingIndex held = m_index.heldOnly();
    moveAsideAndRecover(m_index.seqsOnDisk(), held.pendingRemovals());
    m_index.takeIn(std::move(held));
    if (m_file.isOpen() && prepareStatements()) {
        m_health.backInUse();
        if (!writeOutHeld())
            writeFailed("writing out after damage");
    }
    m_recovering = false;
}

bool DeliveryStore::reopen()
{
    // This run's documents and refusals so far are all in memory; the
    // file's are an earlier run's, left while this one could not open it.
    WaitingIndex thisRun = m_index.takeAll();
    if (!openFile(0)) {
        m_index = std::move(thisRun);
        return false;
    }
    // The earlier run's documents take the numbers after this run's, so
    // that none that is being posted changes its number.
    const quint64 shift = thisRun.nextNumber() - 1;
    if (shift > 0) {
        const int code = m_file.renumber(shift);
        if (code != StoreFile::Ok) {
            closeDatabase();
            m_index = std::move(thisRun);
            fail(describeError(code), true);
            m_reopenTimer.start(qMax(m_health.retryInterval(), MinReopenInterval));
            return false;
        }
        m_index.renumber(shift);
    }
    m_index.takeIn(std::move(thisRun));
    qDebug().noquote() << QStringLiteral("Delivery store %1 opened at last").arg(filePath());
    return writeOutHeld();
}

void DeliveryStore::close()
{
    // What memory holds after a failure goes to the disk if it works again:
    // otherwise the documents kept in memory would be lost, and those the
    // site took since would come back at the next start.
    if (m_health.failedResumably()) {
        if (m_file.isOpen())
            retryAfterFailure(true);
        else if (!m_folder.isEmpty())
            reopen();
    }
    m_upkeep.stopTimer();
    m_reopenTimer.stop();
    closeDatabase();
    m_index.clear();
    // What was given up is not told once the store has closed.
    m_index.takeGivenUp();
    m_health.closed();
}

quint64 DeliveryStore::append(Page page, const QByteArray &payload)
{
    maybeResume();
    const quint64 seq = m_index.takeNumber();
    bool stored = false;
    // A second try when the first found the file damaged and replaced it.
    for (int attempt = 0; attempt < 2 && !stored && isOnDisk(); ++attempt)
        stored = storeOnDisk(seq, page, payload);
    if (stored) {
        m_index.addOnDisk(seq, page, payload);
    } else {
        // In memory, the room is made outside any transaction.
        makeRoom(WaitingIndex::costOf(payload.size()));
        m_index.addHeld(seq, page, payload);
    }
    flushSignals();
    return seq;
}

bool DeliveryStore::storeOnDisk(quint64 seq, Page page, const QByteArray &payload)
{
    // The room made and the document, in one transaction: a crash leaves
    // both or neither.
    QVector<quint64> roomMade;
    bool stored = false;
    if (m_file.begin()) {
        roomMade = makeRoom(WaitingIndex::costOf(payload.size()));
        stored = m_file.insertWaiting(seq, page, payload) && m_file.commit();
    }
    if (stored) {
        m_upkeep.committed();
        return true;
    }
    // Rolled back: what was given up for room is still in the file.
    m_index.removalsPending(roomMade);
    writeFailed("append");
    return false;
}

QVector<quint64> DeliveryStore::makeRoom(qint64 needed)
{
    const WaitingIndex::GivenUp givenUp = m_index.makeRoom(needed);
    if (isOnDisk())
        for (const quint64 seq : givenUp.refusals)
            m_file.deleteRefused(seq);
    QVector<quint64> deleted;
    for (const quint64 seq : givenUp.documentsOnDisk) {
        if (isOnDisk() && m_file.deleteWaiting(seq))
            deleted << seq;
        else
            m_index.removalPending(seq);
    }
    return deleted;
}

bool DeliveryStore::remove(quint64 seq)
{
    const std::optional<WaitingIndex::Slot> slot = m_index.take(seq);
    if (!slot)
        return false;
    if (!slot->inMemory) {
        if (isOnDisk() && m_file.deleteWaiting(seq)) {
            m_upkeep.committed();
        } else {
            m_index.removalPending(seq);
            if (isOnDisk())
                writeFailed("remove");
            else
                retryAfterFailure(false);
        }
    }
    flushSignals();
    return true;
}

bool DeliveryStore::setAside(quint64 seq, int status, const QString &answer)
{
    Page page = Page::Ranking;
    const WaitingIndex::Slot *slot = m_index.find(seq, &page);
    if (!slot)
        return false;
    Refusal refusal {seq, page, status, answer, QDateTime::currentDateTimeUtc(), {}};
    // What the file holds, not the recent copy.
    int code = StoreFile::Ok;
    refusal.payload = payloadOf(seq, *slot, false, &code).value_or(QByteArray());
    const WaitingIndex::Slot taken = *m_index.take(seq);

    const bool onDisk = isOnDisk();
    const bool stored = onDisk && keepOnDisk(refusal, taken.inMemory);
    if (stored)
        m_upkeep.committed();
    else if (!taken.inMemory)
        m_index.removalPending(seq);
    m_index.keepRefusal(refusal, taken.cost, !stored);
    // Once the books are right: a damaged file found here is replaced, and
    // what memory holds, this refusal included, goes into the new one.
    if (onDisk && !stored)
        writeFailed("setting a refused document aside");
    else if (!stored)
        retryAfterFailure(false);
    flushSignals();
    return true;
}

bool DeliveryStore::keepOnDisk(const Refusal &refusal, bool inMemory)
{
    // Out of the waiting ones and among the refused, in one transaction.
    return m_file.begin() && (inMemory || m_file.deleteWaiting(refusal.seq)) && m_file.keepRefusals({refusal})
        && m_file.commit();
}

std::optional<QByteArray> DeliveryStore::payloadOf(quint64 seq, const WaitingIndex::Slot &slot, bool recent, int *code)
{
    *code = StoreFile::Ok;
    if (slot.inMemory)
        return slot.held;
    if (recent && !slot.recent.isNull())
        return slot.recent;
    std::optional<QByteArray> payload = m_file.readPayload(seq, code);
    if (*code != StoreFile::Ok)
        qDebug().noquote()
            << QStringLiteral("Delivery store: document %1 cannot be read: %2").arg(seq).arg(m_file.message(*code));
    return payload;
}

std::optional<DeliveryStore::Entry> DeliveryStore::entry(quint64 seq)
{
    Page page = Page::Ranking;
    const WaitingIndex::Slot *slot = m_index.find(seq, &page);
    if (!slot)
        return std::nullopt;
    int code = StoreFile::Ok;
    std::optional<QByteArray> payload = payloadOf(seq, *slot, true, &code);
    if (!payload && isDamageCode(code) && !m_recovering) {
        // The file is damaged under us: what can be read moves into a new
        // one, and the document is looked for there.
        damageFound();
        flushSignals();
        slot = m_index.find(seq, &page);
        if (!slot)
            return std::nullopt;
        payload = payloadOf(seq, *slot, true, &code);
    }
    if (payload)
        return Entry {seq, page, std::move(*payload)};
    if (code != StoreFile::Ok) {
        // The disk or memory failed, not the document: it stays, and is read
        // again at the next try.
        fail(describeError(code), true);
    } else {
        giveUpUnreadable(seq);
    }
    flushSignals();
    return std::nullopt;
}

void DeliveryStore::giveUpUnreadable(quint64 seq)
{
    // Read and found not to match its checksum, or no longer in the file.
    qDebug().noquote() << QStringLiteral("Delivery store: document %1 no longer reads whole; given up").arg(seq);
    m_index.giveUp(seq);
    if (isOnDisk())
        m_file.deleteWaiting(seq);
}

std::optional<DeliveryStore::Entry> DeliveryStore::head(Page page, quint64 after)
{
    while (const std::optional<quint64> seq = m_index.firstAfter(page, after)) {
        if (std::optional<Entry> e = entry(*seq))
            return e;
        // Kept, but not readable now: the page waits.
        if (m_index.find(*seq))
            return std::nullopt;
    }
    return std::nullopt;
}

void DeliveryStore::maybeResume()
{
    if (!m_health.tryDue(now()))
        return;
    m_health.tried(now());
    if (!m_file.isOpen())
        reopen();
    else
        m_health.writeOutTried(writeOutHeld());
}

void DeliveryStore::retryAfterFailure(bool closing)
{
    if (!m_health.failedResumably() || !m_file.isOpen())
        return;
    const bool removalsTaken = writeOutRemovals();
    if (!m_health.writeOutDue(now(), closing, removalsTaken))
        return;
    m_health.tried(now());
    m_health.writeOutTried(writeOutHeld());
}

bool DeliveryStore::writeOutRemovals()
{
    // The latest removal first, alone: a few pages, so that a document the
    // site took does not come back after a kill, even while the disk has no
    // room for what memory holds, and a disk that still fails costs one
    // small transaction.
    QVector<quint64> pending = m_index.pendingRemovals();
    if (pending.isEmpty() || !m_file.deleteWaiting({pending.takeLast()}))
        return false;
    m_index.lastRemovalWritten();
    if (m_file.deleteWaiting(pending))
        m_index.removalsWritten();
    m_upkeep.committed();
    return true;
}

bool DeliveryStore::writeOutHeld()
{
    // After a failed sync the WAL is copied into the file first: the disk
    // counts as working again only once what it holds is durable.
    if (m_health.logUnsynced()) {
        if (!m_file.fullCheckpoint())
            return false;
        m_health.logSynced();
    }
    if (!m_file.writeHeld(m_index))
        return false;
    m_index.heldWrittenOut();
    m_health.writtenOut();
    m_upkeep.committed();
    return true;
}

void DeliveryStore::writeFailed(const char *what)
{
    const int code = m_file.lastError();
    const QString message = describeError(code);
    m_file.rollback();
    qDebug().noquote() << QStringLiteral("Delivery store: %1 failed").arg(QLatin1String(what));
    if (isDamageCode(code) && m_file.isOpen() && !m_recovering) {
        damageFound();
        return;
    }
    if (m_health.inUse())
        fail(message, true);
}

void DeliveryStore::fail(const QString &message, bool resumable)
{
    if (m_health.fail(message, resumable, now()))
        qWarning().noquote() << QStringLiteral("Delivery store not written to disk: %1").arg(message);
}

void DeliveryStore::logUnsynced(int error)
{
    m_health.syncFailed();
    const int code = m_file.lastError();
    fail((code & 0xff) == StoreFile::Ok ? filePath() + QStringLiteral(": ") + qt_error_string(error)
                                        : describeError(code),
         true);
    flushSignals();
}

void DeliveryStore::flushSignals()
{
    if (m_health.takeFailureToTell())
        emit storageFailed(m_health.error());
    if (m_health.takeRestoredToTell())
        emit storageRestored();
    if (const int count = m_index.takeGivenUp())
        emit dropped(count);
}
