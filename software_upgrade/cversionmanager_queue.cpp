// Update execution: works the software queue off one file at a time, records and reports
// finished releases, and acts on each download's outcome.

#include "cversionmanager.h"

#include "configmanager.h"
#include "delays.h"
#include "download/downloadhttp.h"
#include "download/stagedtarget.h"
#include "installlayout.h"
#include "owedreport.h"
#include "parentchannel.h"
#include "pathrules.h"
#include "queueentry.h"
#include "records.h"

#include <QDebug>
#include <QStringList>
#include <QTimer>
#include <QUrl>

namespace {

// The file's address below the policy's base address: each segment percent-encoded, so
// that "#", "?", "%", spaces and non-ASCII letters name the file and nothing else.
QString encodedPath(const QString &path)
{
    QStringList segments = path.split('/');
    for (QString &segment : segments)
        segment = QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return segments.join('/');
}

// A patch's path below the base address: relative, and naming nothing above it.
bool IsPatchPath(const QString &path)
{
    if (path.isEmpty() || path.startsWith('/') || path.contains('\\') || path.contains(QChar(0)))
        return false;
    for (const QString &segment : path.split('/')) {
        if (segment.isEmpty() || segment == "." || segment == "..")
            return false;
    }
    return true;
}

// The job for one file of `entry`'s policy: fetched from below the entry's base address into
// its release directory, with the patches the policy offers for it.
FileJob fileJob(const InstallLayout &layout, const QueueEntry &entry, const QJsonObject &policyFile,
                qint64 unsizedLimit)
{
    const PolicyFile file = PolicyFile::parse(policyFile).view;
    const int softwareId = entry.softwareId();
    const QString &version = entry.version();
    FileJob job;
    job.setPath(layout.releaseFilePath(softwareId, version, file.path()))
        .setFileAddress(entry.baseAddress() + encodedPath(file.path()))
        .setMd5(file.md5())
        .setRelease(softwareId, version, file.path())
        // The worker holds a file to its "size"; where the policy gives none (or none it
        // can use), to this.
        .setMaxSize(unsizedLimit)
        // The stronger digest and the length, where the policy gives them.
        .setSha256(file.sha256())
        .setSize(FileJob::byteCount(file.size()));
    // Each patch is fetched from its path below the base address, as a file is; one whose
    // path could name anything else is left out.
    const QVector<FilePatch> patches =
        FileJob::policyPatches(file.patches(), [&entry](const QString &path) {
            return IsPatchPath(path) ? entry.baseAddress() + encodedPath(path) : QString();
        });
    if (!patches.isEmpty())
        job.setPatches(patches);
    return job;
}

} // namespace

void CVersionManager::DownloadNextSoftware()
{
    if (softwareQueue.isEmpty())
        return;
    if (filesInFlight > 1) {
        FillTransfers();
        return;
    }
    if (ResumeInterruptedFile())
        return;

    while (softwareQueue.first().fileCount() == 0) {
        const QueueEntry entry = softwareQueue.first();
        RecordRelease(entry);
        softwareQueue.removeFirst();
        if (softwareQueue.isEmpty()) {
            DownloadsoftwareState(1);
            return;
        }
    }

    const FileJob job = TakeHeadFile();
    // The queue reaches its new state before the worker starts: an outcome may arrive
    // before Init returns.
    StartFile(job, 0);
}

// The next file of the queue's first release, as a job, taken off its list, which is held
// once and shrinks in place: no copy of the entry may be held meanwhile, or a copy of the
// list for every file would cost a release of many files the square of their number. The
// release must have a file left.
FileJob CVersionManager::TakeHeadFile()
{
    QueueEntry &front = softwareQueue.first();
    const QJsonObject file = front.takeFile(0);
    return fileJob(layout, front, file, unsizedFileLimit);
}

// The workers that fetch release files, fileWorker first.
QList<downloadhttp *> CVersionManager::fileWorkers() const
{
    if (transfers.isEmpty())
        return {fileWorker};
    QList<downloadhttp *> workers;
    for (const Transfer &transfer : transfers)
        workers.append(transfer.worker);
    return workers;
}

// A release whose files are all in place: synced, recorded with its report owed in one save,
// reported, and what it replaces removed. It stays at the front of the queue meanwhile.
void CVersionManager::RecordRelease(const QueueEntry &entry)
{
    const int softwareId = entry.softwareId();
    const QString version = entry.version();
    const int reportProductId = entry.productId();
    const int releaseVersionId = entry.releaseVersionId();
    ShowProgress(ProgressFile::State::Finishing);
    for (downloadhttp *worker : fileWorkers())
        worker->tidyStaging();
    // Its files, and the renames that gave them their names, reach the disk before the
    // record that names them: a power cut never leaves a record of missing bytes. This
    // wait comes before the version file is read, so that nothing stands between that
    // read and the save, which the client's own saves wait for.
    syncRelease(layout.root(), InstallLayout::ReleaseDirs(softwareId, version));
    // What this release replaces leaves the records in the same save, its trees listed
    // for removal there too.
    const QList<HeldRemoval> replaced = TakeHeldRemovals(softwareId);
    const QJsonValue release = UnrecordedRelease::of(softwareId, version).json();
    // One save: a kill leaves the release either unrecorded, or recorded with its report
    // owed until the callback host answers.
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
        DropAndListHeld(config, replaced);
        InstalledReleases installed = InstalledReleases::parse(config.softwareVersion()).view;
        QList<VersionRecord> versions = installed.records();
        versions.append(VersionRecord::fromEntry(entry));
        installed.setRecords(versions);
        config.setSoftwareVersion(installed.object());
        QJsonArray reports = config.pendingReports();
        reports.append(OwedReport::of(reportProductId, releaseVersionId).json());
        config.setPendingReports(reports);
        // Its version directory is now a recorded release's.
        QJsonArray unrecorded;
        for (const QJsonValue &value : config.unrecordedReleases()) {
            if (value != release)
                unrecorded.append(value);
        }
        config.setUnrecordedReleases(unrecorded);
    });

    LogReleaseTally(ReleaseKey(softwareId, version));
    // The entry stays at the front while the report is out, so a timer tick during
    // the wait finds the cycle busy.
    PostProductId(reportProductId, releaseVersionId);
    // The report does not wait for a large tree to go; the list holds the removal
    // against a kill meanwhile.
    if (!replaced.isEmpty())
        FinishReleaseRemovals();
}

// A file's first attempt: its breaks and failures start from nothing.
void CVersionManager::StartFile(const FileJob &job, quint64 startPos)
{
    ShowProgress(ProgressFile::State::Downloading);
    if (HoldWhilePaused([this, job, startPos] { StartFile(job, startPos); }))
        return;
    progress->fileStarted(job.softwareId(), job.version());
    currentRelease = ReleaseKey(job.softwareId(), job.version());
    ClaimReleaseDir(job.softwareId(), job.version());
    fileBreaks = 0;
    fileFailedAttempts = 0;
    fileWorker->Init(job, startPos, true);
}

// Counts an attempt that did not complete its file. False when that passes the bound for
// the file or for the cycle: the cycle has then been ended as the retry limit ends it.
bool CVersionManager::CountFailedAttempt()
{
    ++fileFailedAttempts;
    ++cycleFailedAttempts;
    if (fileFailedAttempts <= maxFailedPerFile && cycleFailedAttempts <= maxFailedPerCycle)
        return true;
    qDebug().noquote() << QString("giving up: %1 failed attempts at this file, %2 in this update cycle")
                              .arg(fileFailedAttempts)
                              .arg(cycleFailedAttempts);
    ConfigManager::SetUpdateStatus(UpdateStatus::DownloadError);
    softwareQueue.clear();
    return false;
}

// The file `down` names as interrupted goes first in its release, and its release to the end of
// the queue. False when the queue holds no such file; a record whose release has no file left
// goes.
bool CVersionManager::QueueInterruptedFileFirst(const ResumeRecord &down)
{
    if (!ResumeState::IsInterrupted(down.state))
        return false;
    for (int i = 0; i < softwareQueue.size(); ++i) {
        const QueueEntry &queued = softwareQueue.at(i);
        if (queued.softwareId() != down.softwareId || queued.version() != down.version)
            continue;
        if (queued.fileCount() == 0) {
            ConfigManager::RemoveDownRecord();
            return false;
        }
        const int j = queued.indexOf(down.fileName);
        if (j < 0)
            return false;
        QueueEntry entry = softwareQueue.takeAt(i);
        entry.moveFileToFront(j);
        softwareQueue.append(entry);
        return true;
    }
    return false;
}

// Continues a file that the resume record names as interrupted, if the queue holds it.
bool CVersionManager::ResumeInterruptedFile()
{
    const ResumeRecord down = ConfigManager::GetDownRecord();
    if (!QueueInterruptedFileFirst(down))
        return false;
    QueueEntry &entry = softwareQueue.last();
    const QJsonObject file = entry.takeFile(0);
    StartFile(fileJob(layout, entry, file, unsizedFileLimit), down.startPos);
    return true;
}

void CVersionManager::DownloadsoftwareState(int state)
{
    if (filesInFlight > 1) {
        TransferFinished(0, state);
        return;
    }
    if (downloadRetryCount == RetryLimit) {
        ConfigManager::SetUpdateStatus(UpdateStatus::DownloadError);
        softwareQueue.clear();
        return;
    }

    switch (state) {
    case Attempt::Complete:
        downloadRetryCount = 0;
        qDebug().noquote() << "download_success";
        TallyFile(fileWorker, currentRelease);
        if (!softwareQueue.isEmpty()) {
            DownloadNextSoftware();
            return;
        }
        FinishCycle();
        return;
    case Attempt::Broken: {
        qDebug().noquote() << "download_break";
        // Only a break that moved the file well forward is free. A host that refuses every
        // connection, one that ignores Range and closes early each time (every attempt
        // starts the file over and ends where the last one did), or one that sends a few
        // bytes per connection would otherwise be retried forever.
        const quint64 from = fileWorker->attemptStartOffset();
        const quint64 to = fileWorker->resumableOffset();
        if (to < from + quint64(ProductiveBreakBytes))
            ++downloadRetryCount;
        if (!CountFailedAttempt())
            return;
        // Breaks in a row wait longer and longer, so a host that keeps breaking is not
        // asked again at once; the cycle stays busy meanwhile.
        ++fileBreaks;
        const int waitMs = BackoffMs(fileBreaks, backoffFirstMs, backoffCeilingMs, random);
        qDebug().noquote() << QString("resuming in %1 ms").arg(waitMs);
        retryTimer->start(waitMs);
        return;
    }
    case Attempt::Failed:
        ++downloadRetryCount;
        qDebug().noquote() << "download_error";
        if (!CountFailedAttempt())
            return;
        fileWorker->Restart(false);
        return;
    default:
        return;
    }
}

void CVersionManager::TallyFile(downloadhttp *worker, const QString &release)
{
    progress->fileCompleted(worker->lastFileBytes());
    Tally &tally = tallies[release];
    const int source = int(worker->lastFileSource());
    ++tally.files[source];
    tally.bytes[source] += worker->lastFileBytes();
    if (worker->lastFileSource() == downloadhttp::FileSource::Patched)
        tally.patchBytes += worker->lastPatchBytes();
}

// One line per release: what its files cost the link, and what the installed releases saved.
void CVersionManager::LogReleaseTally(const QString &release)
{
    const Tally tally = tallies.take(release);
    const int fetched = int(downloadhttp::FileSource::Network);
    const int reused = int(downloadhttp::FileSource::Installed);
    const int present = int(downloadhttp::FileSource::AlreadyPresent);
    const int patched = int(downloadhttp::FileSource::Patched);
    QString line = QString("release %1: %2 files (%3 bytes) reused from installed releases, %4 files (%5 bytes) "
                           "downloaded, %6 files (%7 bytes) already in place")
                       .arg(release)
                       .arg(tally.files[reused])
                       .arg(tally.bytes[reused])
                       .arg(tally.files[fetched])
                       .arg(tally.bytes[fetched])
                       .arg(tally.files[present])
                       .arg(tally.bytes[present]);
    // Only a release that had patches says so: the line of one without any stays as it was.
    if (tally.files[patched] > 0) {
        line += QString(", %1 files (%2 bytes) made from patches of %3 bytes")
                    .arg(tally.files[patched])
                    .arg(tally.bytes[patched])
                    .arg(tally.patchBytes);
    }
    qDebug().noquote() << line;
}
