#pragma once

#include "filedigests.h"
#include "filejob.h"
#include "filesync.h"
#include "finalcheck.h"
#include "httpexchange.h"
#include "installedcopy.h"
#include "patchjob.h"
#include "records.h"
#include "stagedtarget.h"
#include "targetverdict.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

class LocalSources;
class QFile;
class RateGovernor;

// Fetches one file over HTTP into a local path, continuing from a byte offset with a
// Range request, optionally mirroring its progress into the resume record, and checking
// the finished file against an MD5 digest. Every attempt ends with exactly one
// DownWorkFinished (an Attempt::Outcome): 1 complete, 0 broken and resumable, -1 failed.
// A job may also give the file's "sha256", which it must match as well, and its "size" in
// bytes: a host that sends more fails the attempt, and a file that ends shorter is a break.
// "maxSize" (bytes) bounds the length of a file whose size is not known: a host that sends
// more fails the attempt. The worker's install root (given when it is made) is the directory
// every target must stay inside: no link on the way to the target, nor at the target itself,
// is ever read or written through. The bytes are written to a staging file (StagedTarget)
// and take the target's name only once they are checked, or, with "keepStaged", stay staged
// for the caller to check further; the offsets of Init, Restart and the resume record count
// the staging file's bytes.
//
// Init is the spine of a job's steps: the verdict on what is on disk (TargetVerdict), a copy
// from an installed release (InstalledCopy), a patch fetched in the file's place (PatchJob),
// the HTTP exchange (HttpExchange) and the check of the bytes (FinalCheck). The worker keeps
// the job, the file's offset, the resume record and the outcome.
class downloadhttp : public QObject
{
    Q_OBJECT
public:
    explicit downloadhttp(QObject *parent = nullptr);
    // A worker whose targets stay inside `installRoot`.
    downloadhttp(const QString &installRoot, QObject *parent);
    ~downloadhttp() override;

    // The directory the targets must stay inside; empty: each target's own directory.
    void setInstallRoot(const QString &root) { installRoot = root; }
    QString root() const { return installRoot; }

    // The job as the manager hands it over (FileJob::toJson), read once here: what is
    // missing from it or has the wrong type is logged, and the rest goes on as a FileJob.
    bool Init(QJsonObject &job, quint64 startPos, bool saveProgress);
    bool Init(const FileJob &job, quint64 startPos, bool saveProgress);
    bool Restart(bool resume);
    // Gives the job up: a transfer in flight ends as a network break ends it, its progress
    // kept in the resume record, and no outcome of the job is reported, not even one already
    // on its way. The worker then takes a new job as ever.
    void Abandon();
    static QString fileMD5(QFile *file, bool &cancel);

    // The install directory is held open between jobs; after this call it is opened again.
    // Where an update cycle starts, since the client may have replaced it in between.
    void recheckDirectories();
    // Jobs come in runs, one release's files after another: the staging directories stay
    // from one job to the next, and go, where empty, at tidyStaging() (the end of the run).
    void keepStagingDirs() { target.keepDirs(true); }
    void tidyStaging() { target.tidy(); }
    // Each complete file (fetched, copied, patched or found in place) is synced to stable
    // storage on a thread of its own while the next one is fetched; makeCompletedFilesDurable()
    // waits for those syncs and syncs the directories that name the files. Before a release is
    // recorded, so that its record never names a file that a power cut could take back. False
    // when a sync failed.
    void syncCompletedFiles() { target.syncCommittedTo(&completedFiles); }
    bool makeCompletedFilesDurable() { return completedFiles.finish(); }

    // A transfer that receives nothing for this long is aborted as a network break.
    void setStallTimeout(int milliseconds) { exchange->setStallTimeout(milliseconds); }
    // A transfer must bring `bytes` in every `windowMs`, or the rest of its body where less
    // is left; one that does not is aborted as a network break.
    void setMinimumRate(qint64 bytes, qint64 windowMs) { exchange->setMinimumRate(bytes, windowMs); }
    // The cap this worker's reads obey, shared with the other workers; null: none. The
    // governor must outlive the worker's transfers.
    void setRateGovernor(RateGovernor *shared) { exchange->setRateGovernor(shared); }
    // The silence limit and the minimum rate of another worker, so that the files fetched
    // side by side are held to the same rules.
    void takeLimitsFrom(const downloadhttp &other)
    {
        const MinimumRateWatch &rate = other.exchange->minimumRate();
        exchange->setStallTimeout(other.exchange->stallTimeout());
        exchange->setMinimumRate(rate.minimumBytes(), rate.windowMs());
    }
    // The next Init of a job from offset 0 continues the file's staging file from its length
    // instead of starting it over: for a worker that keeps no resume record, what is staged
    // is its progress. The bytes are trusted no further than the digests at the end, which a
    // file that does not match fails, to be fetched again from its start.
    void resumeStagedOnce() { resumeStaged = true; }
    // From now on the worker keeps the resume record for its job, as Init's `saveProgress`
    // does: the whole record at once (interrupted while no transfer is in flight), then the
    // offset after every chunk. dropRecord() ends that; the record stays as it was.
    void keepRecord();
    void dropRecord() { saveProgress = false; }
    // Where a job's file may be copied from instead of downloaded: the installed releases.
    // Null: none. A job is looked up there by its "softwareId" and "file" (its path in the
    // release), and a copy counts only when it has every digest and the size the job gives.
    void setLocalSources(LocalSources *installed) { sources = installed; }

    // Where the bytes of the file of the latest complete job came from, and how many it has.
    enum class FileSource { Network, AlreadyPresent, Installed, Patched };
    FileSource lastFileSource() const { return source; }
    qint64 lastFileBytes() const { return fileBytes; }
    // What the patch of the latest file made from one (FileSource::Patched) cost the link.
    qint64 lastPatchBytes() const { return patchBytes; }
    // The offset the latest attempt asked the host for, and the offset the next resumed
    // attempt would continue from. A break moved the file forward only when the second
    // is beyond the first: a host that ignores Range brings bytes without moving it.
    quint64 attemptStartOffset() const { return exchange->requestedOffset(); }
    quint64 resumableOffset() const { return startPos; }

    // Ends the transfer in flight as a break that is nobody's fault: what has arrived is
    // written and recorded, the resume record says the file was interrupted, the exchange is
    // dropped, and no outcome is emitted; the caller decides when the file goes on
    // (Restart(true) continues it with Range), and an attempt that waited for release() is
    // dropped. False when no transfer was in flight.
    bool StopInFlightAsBreak();
    // While held, no request goes out: the transfer in flight stops as above, and an attempt
    // that would send one waits, its record saying the file was interrupted. release() sends it.
    void hold();
    void release();
    bool isHeld() const { return held; }
    // The cap of the shared governor changed: the reply in flight buffers what the new cap
    // lets through at a time.
    void rateChanged() { exchange->rateChanged(); }
    // Every byte of a body read from the network by this worker since it was made.
    qint64 receivedBytes() const { return exchange->receivedBytes(); }
    // The bytes of the job's own file now at its staging name: none while a patch of it is
    // fetched in its place.
    qint64 stagedFileBytes() const { return patching.active() ? 0 : qint64(startPos); }

    // Bound on what the network layer buffers for us, and on a chunk (HttpExchange).
    static constexpr qint64 ReadBufferSize = HttpExchange::ReadBufferSize;
    // The most the offset stored in the resume file may lag the bytes on disk at any
    // instant: what a process killed mid-transfer fetches again. The crash soak holds every
    // kill to it.
    static constexpr qint64 MaxProgressLag = ReadBufferSize;
    // How much of an answer that is not the file is dropped before the attempt fails.
    static constexpr qint64 ErrorBodyLimit = HttpExchange::ErrorBodyLimit;

signals:
    void DownWorkFinished(int state);

private slots:
    // The current reply's readyRead(), finished() and errorOccurred(), each handed to the
    // exchange. replyFinish() is true when the whole body is in and written.
    void readyRead();
    bool replyFinish();
    void error(QNetworkReply::NetworkError error);

private:
    // Asks the host for the file from the offset, and follows the reply.
    void requestData();
    void readJob(const FileJob &given, quint64 offset, bool save);
    bool startTransfer();
    void breakOff();
    void stopWork();

    void recordProgress(quint64 offset);
    void finishComplete();
    void failExchange(const QString &what, const QString &state, Attempt::Outcome outcome);
    void finishAttempt(const QString &state, Attempt::Outcome outcome);
    void finishLater(Attempt::Outcome outcome);
    void saveRecord(const QString &state, quint64 offset);
    void endBeforeTransfer(const QString &state);
    bool takeFromInstalled(quint64 recordedOffset);
    bool startPatch(quint64 recordedOffset);
    bool finishPatch(bool later);
    void declinePatch(const QString &why);

    bool saveProgress = false;
    QFile *targetFile;
    QString targetPath;
    QString sourceUrl;
    // The bytes of the file being fetched (the job's, or its patch's) now in its staging file.
    quint64 startPos = 0;
    FileJob job;
    QString installRoot;
    // The file may not grow beyond this: the job's "size", else its "maxSize"; -1 means no bound.
    qint64 sizeLimit = -1;

    StagedTarget target;
    FileSync completedFiles;
    // The steps of a job, each with what it keeps from one job to the next.
    TargetVerdict onDisk;
    InstalledCopy installed;
    PatchJob patching;
    // What the bytes being fetched must be (the job's file, or its patch), and the digests
    // of the target's bytes [0, startPos).
    FinalCheck check;
    HttpExchange *exchange;

    LocalSources *sources = nullptr;
    FileSource source = FileSource::Network;
    qint64 fileBytes = 0;
    qint64 patchBytes = 0;
    // Counts the jobs given up: an outcome on its way from before Abandon() is not reported.
    quint64 abandoned = 0;
    // Held by the caller (hold()); `parked`: an attempt waits for release() to go on.
    bool held = false;
    bool parked = false;
    // Set by resumeStagedOnce(), taken by the next Init.
    bool resumeStaged = false;
};
