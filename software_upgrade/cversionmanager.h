#pragma once

#include "download/localsources.h"
#include "download/minimumrate.h"
#include "download/rategovernor.h"
#include "installlayout.h"
#include "pendingrelease.h"
#include "progressfile.h"
#include "queueentry.h"
#include "releasekeys.h"
#include "versionrecord.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class FileJob;
class InstanceLock;
class PinnedDir;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QSocketNotifier;
class QTimer;
class ReleaseOffer;
struct ResumeRecord;
class VersionConfigEdit;
class DownloadControl;
class downloadhttp;

// Owns the agent's working parts and drives one update cycle at a time: version query,
// reply handling, policies, the software queue and the download outcomes.
class CVersionManager : public QObject
{
    Q_OBJECT
public:
    explicit CVersionManager(QObject *parent = nullptr);
    ~CVersionManager() override;

    void Start(QString branch, int productId, QString installDir, QString profile);

    // Waits this long at most for the callback host to answer an installation report.
    void setReportTimeout(int milliseconds) { reportTimeoutMs = milliseconds; }
    // The generator behind every random wait: the spread of the query period, the share
    // added to a Retry-After and the jitter of the back-off. Tests fix it.
    void setRandomSeed(quint32 seed) { random.seed(seed); }
    // An attempt after the n-th break of a file in a row waits `firstMs` doubled n-1 times,
    // at most `ceilingMs`, plus up to a quarter more.
    void setRetryBackoff(int firstMs, int ceilingMs)
    {
        backoffFirstMs = firstMs;
        backoffCeilingMs = ceilingMs;
    }
    // The bounds on failed attempts per file and per update cycle.
    void setAttemptBounds(int perFile, int perCycle)
    {
        maxFailedPerFile = perFile;
        maxFailedPerCycle = perCycle;
    }
    // No file grows beyond this where its policy gives no size.
    void setUnsizedFileLimit(qint64 bytes) { unsizedFileLimit = bytes; }
    // The volume a directory lies on, by its root, the bytes free there for the agent (-1
    // when that cannot be told), and whether a copy there may be a clone that takes no room.
    struct Room
    {
        QString root;
        qint64 available = -1;
        bool mayClone = false;
    };
    static Room RoomIn(const QString &dir);
    // How the room of a volume is learnt: RoomIn. Tests give volumes of their own.
    void setRoomProbe(std::function<Room(const QString &dir)> probe) { roomProbe = std::move(probe); }
    // How many files of the queue are fetched at once (1: one after the other). Start sets it
    // from config.ini; before a cycle only.
    void setFilesInFlight(int count);

    static constexpr int QueryTimeoutMs = 120000;
    static constexpr int RetryLimit = 5;
    static constexpr int BackoffFirstMs = 1000;
    static constexpr int BackoffCeilingMs = 60000;
    // A break that added at least this much to the file does not count toward RetryLimit.
    static constexpr qint64 ProductiveBreakBytes = 64 * 1024;
    // Attempts that do not complete a file, for one file and for one update cycle; either
    // bound, once passed, ends the cycle as the retry limit does.
    static constexpr int MaxFailedAttemptsPerFile = 50;
    static constexpr int MaxFailedAttemptsPerCycle = 500;
    // The lowest cap on the download rate, from the minimum rate the workers are held to
    // (MinimumRateWatch's defaults): that rate in bytes a second, rounded up to whole KiB.
    // With the rule's defaults the rounding leaves the margin: 64 KiB in every two minutes,
    // some 546 bytes a second, give a cap of 1 KiB a second, and a transfer held to it brings
    // close to 120 KiB in each window where the rule asks 64, so reads paced in pieces keep
    // well clear of the rule.
    static constexpr qint64 LowestRateCap =
        ((MinimumRateWatch::DefaultMinimumBytes * 1000 + MinimumRateWatch::DefaultWindowMs - 1)
             / MinimumRateWatch::DefaultWindowMs
         + 1023)
        / 1024 * 1024;
    // A version reply longer than this is abandoned: no usable reply comes near it.
    static constexpr qint64 MaxReplyBytes = 16 * 1024 * 1024;
    // The answer to a report is never read; a host that sends more of it is cut off.
    static constexpr qint64 ReportAnswerBytes = 4 * 1024;
    // A file's bound where its policy gives no size: generous for any release file, and
    // still an end for a host that sends without one.
    static constexpr qint64 UnsizedFileLimit = qint64(16) * 1024 * 1024 * 1024;

private slots:
    void time_out();
    void DownloadState(int state);
    void repllyFinished(QNetworkReply *reply);
    void DownloadsoftwareState(int state);
    void readFromServer(int fd);

private:
    friend class VersionManagerProbe; // tests look at the work lists

    // A removal of a replaced release that waits until its item's successor is recorded.
    struct HeldRemoval
    {
        int softwareId = 0;
        bool wholeItem = false; // the item's directory, without `keep`; else one release
        QString version;
        QStringList keep;       // the item's releases about to be fetched
    };
    // How one reply's steps treat the records. Deciding only, nothing is written or removed
    // and `installed` carries the records from one step to the next; otherwise removals of
    // the items in `successors` (item: versions about to be fetched) are held.
    struct Settling
    {
        bool decideOnly = false;
        QHash<int, QStringList> successors;
        InstalledReleases installed;
    };

    void ApplySslConfig(QNetworkRequest &request);
    void Handle_Reply(QString text);
    bool CycleIgnoresReply(const QString &text);
    void SettleReleases(const QList<ReleaseOffer> &softwares);
    QString ReleaseNoLongerOffered(const QString &text) const;
    void AbandonCycle();
    void SettleForcedReleases(const QList<ReleaseOffer> &softwares, Settling &settling);
    void RemoveForcedItem(int softwareId, const Settling &settling);
    void SettleObsoleteReleases(const QList<ReleaseOffer> &softwares, Settling &settling);
    InstalledReleases DecidedRecords() const;
    QList<HeldRemoval> TakeHeldRemovals(int softwareId);
    static void DropAndListHeld(VersionConfigEdit &config, const QList<HeldRemoval> &held);
    void WithdrawNow(const VersionRecord &record, bool wholeItem);
    void RemoveHeldNow(int softwareId);
    bool MakeRoomForReleases();
    // Its steps, volume by volume.
    struct VolumeNeed;
    QList<VolumeNeed> VolumesNeeded();
    void CountFiles(VolumeNeed &volume, const PinnedDir &root, const QueueEntry &entry);
    QList<int> HeldItemsOn(const VolumeNeed &volume) const;
    qint64 BytesFreedBy(const QList<int> &items);
    void RemoveHeldFirst(const QList<int> &items, const VolumeNeed &volume);
    void FailForLackOfRoom(const VolumeNeed &volume, qint64 freed);
    void FinishReleaseRemovals();
    void ReleaseUnwantedDirs(const QSet<QString> &wanted);
    void ClaimReleaseDir(int softwareId, const QString &version);
    void QueueNewReleases(const QList<ReleaseOffer> &softwares, int productId);
    bool IsNeedUpdate(int softwareId, QString version);
    bool PostProductId(int productId, int releaseVersionId);
    void ResendPendingReports();
    bool DownloadPolicy(const QString &address);
    void DownloadPolicySignature();
    void FetchPolicyAgain();
    bool analysisPolicy(QString &policyPath, const PendingRelease &release);
    void DownloadNextSoftware();
    bool ResumeInterruptedFile();
    bool QueueInterruptedFileFirst(const ResumeRecord &down);
    bool IsBusy() const { return !softwareQueue.isEmpty() || !pendingReleases.isEmpty() || resendingReports; }
    bool OwnInstallDir();
    void StartFile(const FileJob &job, quint64 startPos);
    bool CountFailedAttempt();
    void HoldQueriesAsAsked(QNetworkReply *reply);
    static qint64 UsableRateCap(qint64 cap);
    void ApplyRateCap();
    void TallyFile(downloadhttp *worker, const QString &release);
    void RecordRelease(const QueueEntry &entry);
    FileJob TakeHeadFile();
    QList<downloadhttp *> fileWorkers() const;
    void UseLayout(const InstallLayout &given);
    // Several files at once (cversionmanager_inflight.cpp).
    struct Transfer
    {
        downloadhttp *worker = nullptr;
        QTimer *retry = nullptr;
        QString release; // "<softwareId>/<version>" of its file; empty while it has none
        int breaks = 0;
        int failedAttempts = 0;
        int retryCount = 0;
        bool restartOver = false; // the attempt after the wait starts the file over
        quint64 started = 0;      // its file's place in the order files were started
    };
    void FillTransfers();
    void StartTransfer(int slot, const FileJob &job);
    void TransferFinished(int slot, int state);
    bool CountFailedAttempt(Transfer &transfer);
    void RetryAfterBackoff(Transfer &transfer, bool over);
    void EndCycleWithError();
    void StopTransfers();
    bool TransfersBusyWith(const QString &release) const;
    bool OtherTransfersBusy(int slot) const;
    void PassRecordOn(int slot);
    int AllowedInFlight() const;
    void FinishCycle();
    void LogReleaseTally(const QString &release);
    // What the client sees of the cycle, and what it asks of the transfer
    // (cversionmanager_client.cpp).
    void SetUpClientFiles();
    void WatchClientFiles();
    void ShowProgress(ProgressFile::State state);
    void StartProgressCycle();
    void BeginFilePhase();
    void ShowProgressAfterReply();
    void ApplyDownloadControl();
    bool HoldWhilePaused(std::function<void()> step);

    int productId = 0;
    QString profile;
    QNetworkAccessManager *networkManager = nullptr;
    QList<PendingRelease> pendingReleases;
    downloadhttp *policyWorker = nullptr;
    downloadhttp *fileWorker = nullptr;
    QTimer *timer = nullptr;
    QList<QueueEntry> softwareQueue;
    QFile stdinFile;
    QSocketNotifier *stdinNotifier = nullptr;
    // The install directory's paths, from the argument Start was given.
    InstallLayout layout;
    std::unique_ptr<InstanceLock> installLock;
    // Not required: policies are taken unsigned, as they come.
    ReleaseKeyring releaseKeys;
    // The policy worker's current job is the signature of the policy just fetched.
    bool fetchingSignature = false;

    // Consecutive failures; both start again at 0 where an update cycle starts.
    int policyRetryCount = 0;
    int downloadRetryCount = 0;
    int reportTimeoutMs = 30000;

    QRandomGenerator random{QRandomGenerator::system()->generate()};
    // Breaks of the current file in a row, which set the back-off, and the attempts of the
    // file and of the cycle that did not complete a file.
    int fileBreaks = 0;
    int fileFailedAttempts = 0;
    int cycleFailedAttempts = 0;
    int backoffFirstMs = BackoffFirstMs;
    int backoffCeilingMs = BackoffCeilingMs;
    int maxFailedPerFile = MaxFailedAttemptsPerFile;
    int maxFailedPerCycle = MaxFailedAttemptsPerCycle;
    // Runs out when the attempt that follows a break may start.
    QTimer *retryTimer = nullptr;
    // No version query goes out before this, when the service asked for a pause.
    QDeadlineTimer queryHold;
    // The cap from config.ini, shared by both workers.
    RateGovernor rateGovernor;
    qint64 unsizedFileLimit = UnsizedFileLimit;
    // Reports owed from earlier cycles are out; their answers are awaited in a nested loop.
    bool resendingReports = false;
    // A report is out, its answer awaited in a nested loop: the cycle is between two steps.
    bool reportOut = false;
    // Replaced releases kept, records and trees, while their successors are fetched; set by
    // each reply, in memory only: a kill leaves them recorded and the next reply decides again.
    QList<HeldRemoval> heldRemovals;
    // The installed releases' files, which the files of the cycle's releases may be copied from.
    LocalSources localSources;
    // Puts a finished release's files on stable storage (root, the release's directories
    // below it), before the save that records the release: waits for the file worker's syncs
    // of the files completed so far and syncs their directories. Tests watch when it runs.
    std::function<bool(const QString &, const QStringList &)> syncRelease;
    // Where each release's files came from, by "<softwareId>/<version>", until it is recorded.
    struct Tally
    {
        int files[4] = {0, 0, 0, 0};
        qint64 bytes[4] = {0, 0, 0, 0};
        qint64 patchBytes = 0; // what the patched files cost the link
    };
    QHash<QString, Tally> tallies;
    QString currentRelease; // of the file the worker has now
    // Releases whose version directory this cycle has looked at before their first file.
    QSet<QString> claimedDirs;
    std::function<Room(const QString &dir)> roomProbe = RoomIn;
    // software_upgrade.progress.json, and the client's software_upgrade.control.ini with the
    // cap it overrides and the file start that waits while it says paused.
    ProgressFile *progress = nullptr;
    DownloadControl *control = nullptr;
    qint64 configRateCap = 0;
    std::function<void()> heldStep;
    // With more than one file in flight: the first transfer is fileWorker's; the one whose file
    // was started first keeps the resume record, the others their progress in their staging
    // files alone.
    int filesInFlight = 1;
    QList<Transfer> transfers;
    // The cycle's first files have been handed out; the interrupted one was put first then.
    bool transfersBegun = false;
    // FillTransfers() is running; an outcome that arrives meanwhile asks it to look again.
    bool filling = false;
    bool fillAgain = false;
    // The transfer whose file the resume record names: the earliest started of those in
    // flight, or -1. Files started so far in the cycle.
    int recordKeeper = -1;
    quint64 transfersStarted = 0;
};

// The built-in service address: the release server followed by the service path.
QString DefaultServiceAddress();
