// Several files of the queue in flight at once (config.ini [download] filesInFlight): on a
// link with a long round trip, one file after another pays that round trip for every file.
//
// The files of the queue's first release are handed out in queue order to a few workers,
// each with its own connection (each worker has an access manager of its own) and its own
// staging file (the first worker is the one that fetches files one at a time otherwise). The
// resume record names the earliest started file in flight, and its worker keeps it up to
// date as ever; when that file is done the record passes to the next earliest. The others'
// progress is the length of their staging files, which the next attempt, in this run or the
// next, continues with Range, and which the file's digests check at its end like any other
// bytes. Each file has its own outcome: its breaks, back-off, attempt counts and retry limit
// are its own, while the attempts of the cycle, the cap and the pause are shared. A release is recorded
// only when none of its files is left or in flight, in the order of the queue; the next
// release's files start once it is recorded.

#include "cversionmanager.h"

#include "configmanager.h"
#include "delays.h"
#include "download/downloadhttp.h"
#include "executableconfig.h"
#include "parentchannel.h"
#include "records.h"

#include <QDebug>
#include <QTimer>

namespace {

QString releaseOf(const FileJob &job)
{
    return ReleaseKey(job.softwareId(), job.version());
}

} // namespace

void CVersionManager::setFilesInFlight(int count)
{
    count = qBound(1, count, ExecutableConfig::MaxFilesInFlight);
    if (count == filesInFlight || IsBusy())
        return;
    for (int slot = 1; slot < transfers.size(); ++slot)
        delete transfers.at(slot).worker;
    for (const Transfer &transfer : std::as_const(transfers))
        delete transfer.retry;
    transfers.clear();
    filesInFlight = count;
    if (count == 1)
        return;
    qDebug().noquote() << QString("fetching up to %1 files at once").arg(count);
    for (int slot = 0; slot < count; ++slot) {
        Transfer transfer;
        if (slot == 0) {
            transfer.worker = fileWorker;
        } else {
            transfer.worker = new downloadhttp(fileWorker->root(), this);
            transfer.worker->setRateGovernor(&rateGovernor);
            transfer.worker->setLocalSources(&localSources);
            transfer.worker->keepStagingDirs();
            transfer.worker->syncCompletedFiles();
            if (fileWorker->isHeld())
                transfer.worker->hold();
            connect(transfer.worker, &downloadhttp::DownWorkFinished, this,
                    [this, slot](int state) { TransferFinished(slot, state); });
        }
        transfer.retry = new QTimer(this);
        transfer.retry->setSingleShot(true);
        connect(transfer.retry, &QTimer::timeout, this, [this, slot] {
            Transfer &waited = transfers[slot];
            const bool resume = !waited.restartOver;
            waited.restartOver = false;
            waited.worker->Restart(resume);
        });
        transfers.append(transfer);
    }
}

// Hands out files while a worker is free, and records the first release once all its files
// are in place. Called at the start of the file phase and at each file's end.
void CVersionManager::FillTransfers()
{
    if (filling) {
        fillAgain = true;
        return;
    }
    filling = true;
    if (!transfersBegun) {
        transfersBegun = true;
        // The interrupted file goes first, as when files go one at a time; it continues
        // from its staging file like the others.
        QueueInterruptedFileFirst(ConfigManager::GetDownRecord());
    }
    do {
        fillAgain = false;
        while (!softwareQueue.isEmpty()) {
            if (softwareQueue.first().fileCount() == 0) {
                const QueueEntry entry = softwareQueue.first();
                if (TransfersBusyWith(entry.key()))
                    break;
                RecordRelease(entry);
                softwareQueue.removeFirst();
                if (softwareQueue.isEmpty()) {
                    FinishCycle();
                    break;
                }
                continue;
            }
            int slot = 0;
            int busy = 0;
            for (int other = transfers.size() - 1; other >= 0; --other) {
                if (transfers.at(other).release.isEmpty())
                    slot = other;
                else
                    ++busy;
            }
            if (busy >= AllowedInFlight())
                break;
            ShowProgress(ProgressFile::State::Downloading);
            if (HoldWhilePaused([this] { FillTransfers(); }))
                break;
            StartTransfer(slot, TakeHeadFile());
        }
    } while (fillAgain);
    filling = false;
}

// A file's first attempt on a free worker: from where its staging file ends, if it has one.
void CVersionManager::StartTransfer(int slot, const FileJob &job)
{
    Transfer &transfer = transfers[slot];
    const int softwareId = job.softwareId();
    const QString version = job.version();
    progress->fileStarted(softwareId, version);
    ClaimReleaseDir(softwareId, version);
    transfer.release = releaseOf(job);
    transfer.breaks = 0;
    transfer.failedAttempts = 0;
    transfer.retryCount = 0;
    transfer.restartOver = false;
    if (slot > 0)
        transfer.worker->takeLimitsFrom(*fileWorker);
    transfer.started = ++transfersStarted;
    // The record names the earliest file in flight; a file started while one is, keeps none.
    const bool keepsRecord = recordKeeper < 0;
    if (keepsRecord)
        recordKeeper = slot;
    transfer.worker->resumeStagedOnce();
    transfer.worker->Init(job, 0, keepsRecord);
}

// One file's outcome, handled as the file's alone.
void CVersionManager::TransferFinished(int slot, int state)
{
    if (slot >= transfers.size() || transfers.at(slot).release.isEmpty())
        return; // the file was given up with its cycle
    Transfer &transfer = transfers[slot];
    if (transfer.retryCount == RetryLimit) {
        EndCycleWithError();
        return;
    }
    switch (state) {
    case Attempt::Complete: {
        qDebug().noquote() << "download_success";
        const QString release = transfer.release;
        transfer.release.clear();
        PassRecordOn(slot);
        TallyFile(transfer.worker, release);
        FillTransfers();
        return;
    }
    case Attempt::Broken: {
        qDebug().noquote() << "download_break";
        // As for one file at a time: only a break that moved the file well forward is free,
        // and, while other files are in flight, one the host may owe to them.
        const quint64 from = transfer.worker->attemptStartOffset();
        const quint64 to = transfer.worker->resumableOffset();
        if (to < from + quint64(ProductiveBreakBytes) && !OtherTransfersBusy(slot))
            ++transfer.retryCount;
        if (!CountFailedAttempt(transfer))
            return;
        RetryAfterBackoff(transfer, false);
        return;
    }
    case Attempt::Failed: {
        // A host that takes fewer connections than the agent opens answers the others with
        // an error (a 503 from a connection limit) or refuses them. While other files are in
        // flight, such a failure may be theirs: it counts toward the attempt bounds of the
        // file and of the cycle, not toward the retry limit, and the file waits the back-off
        // instead of asking again at once, then starts over.
        const bool othersBusy = OtherTransfersBusy(slot);
        if (!othersBusy)
            ++transfer.retryCount;
        qDebug().noquote() << "download_error";
        if (!CountFailedAttempt(transfer))
            return;
        if (othersBusy) {
            RetryAfterBackoff(transfer, true);
            return;
        }
        transfer.worker->Restart(false);
        return;
    }
    default:
        return;
    }
}

// The file waits alone, the others going on meanwhile, then continues, or starts `over`.
void CVersionManager::RetryAfterBackoff(Transfer &transfer, bool over)
{
    ++transfer.breaks;
    const int waitMs = BackoffMs(transfer.breaks, backoffFirstMs, backoffCeilingMs, random);
    qDebug().noquote() << QString(over ? "starting the file over in %1 ms" : "resuming in %1 ms").arg(waitMs);
    transfer.restartOver = over;
    transfer.retry->start(waitMs);
}

// The file's own bound and the cycle's shared one, as CountFailedAttempt() holds them for
// one file at a time.
bool CVersionManager::CountFailedAttempt(Transfer &transfer)
{
    ++transfer.failedAttempts;
    ++cycleFailedAttempts;
    if (transfer.failedAttempts <= maxFailedPerFile && cycleFailedAttempts <= maxFailedPerCycle)
        return true;
    qDebug().noquote() << QString("giving up: %1 failed attempts at this file, %2 in this update cycle")
                              .arg(transfer.failedAttempts)
                              .arg(cycleFailedAttempts);
    EndCycleWithError();
    return false;
}

// The cycle ends as the retry limit ends it; the other files in flight stop as breaks stop
// them, their bytes staged for the next cycle.
void CVersionManager::EndCycleWithError()
{
    ConfigManager::SetUpdateStatus(UpdateStatus::DownloadError);
    softwareQueue.clear();
    StopTransfers();
}

void CVersionManager::StopTransfers()
{
    for (Transfer &transfer : transfers) {
        transfer.retry->stop();
        transfer.restartOver = false;
        if (!transfer.release.isEmpty())
            transfer.worker->Abandon();
        transfer.release.clear();
        transfer.worker->dropRecord();
    }
    recordKeeper = -1;
    transfersBegun = false;
}

// The file of `slot` is done: the record goes to the earliest started file still in flight,
// which saves it whole at once, so that it names the file a restart is to continue first.
void CVersionManager::PassRecordOn(int slot)
{
    if (slot != recordKeeper)
        return;
    transfers[slot].worker->dropRecord();
    recordKeeper = -1;
    for (int other = 0; other < transfers.size(); ++other) {
        const Transfer &candidate = transfers.at(other);
        if (candidate.release.isEmpty())
            continue;
        if (recordKeeper < 0 || candidate.started < transfers.at(recordKeeper).started)
            recordKeeper = other;
    }
    if (recordKeeper >= 0)
        transfers[recordKeeper].worker->keepRecord();
}

// Under a low cap, fewer files: the files in flight share the cap, and each must still keep
// well above the minimum rate, as one file under the lowest cap does.
int CVersionManager::AllowedInFlight() const
{
    if (!rateGovernor.limits())
        return filesInFlight;
    return int(qBound(qint64(1), rateGovernor.rate() / LowestRateCap, qint64(filesInFlight)));
}

bool CVersionManager::OtherTransfersBusy(int slot) const
{
    for (int other = 0; other < transfers.size(); ++other) {
        if (other != slot && !transfers.at(other).release.isEmpty())
            return true;
    }
    return false;
}

bool CVersionManager::TransfersBusyWith(const QString &release) const
{
    for (const Transfer &transfer : transfers) {
        if (transfer.release == release)
            return true;
    }
    return false;
}

void CVersionManager::FinishCycle()
{
    transfersBegun = false;
    ConfigManager::RemoveDownRecord();
    ConfigManager::SetUpdateStatus(UpdateStatus::Success);
    ShowProgress(ProgressFile::State::Idle);
    WriteToParent(ConfigManager::GetForce() ? ParentWord::Force : ParentWord::UpdateSuccess);
}
