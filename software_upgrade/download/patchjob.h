#pragma once

#include "filedigests.h"
#include "patchapply.h"

#include <QString>

class FileJob;
class FileSync;
class FinalCheck;
class LocalSources;
class QFile;
class StagedTarget;

// A job's file that an installed release holds an earlier version of, and that the job gives
// a patch from, is made from the patch: the patch is fetched in the file's place (its own
// staging name, its own size and SHA-256, the same resume record, Range and bounds), then
// applied to the installed file, and the result, with the file's size and digests, takes the
// file's name. A file whose patch failed is fetched whole, its retries included.
class PatchJob
{
public:
    // The next job, for `path`: whatever was planned for the one before goes. A patch declined
    // for the same path stays declined.
    void startJob(const QString &path);
    // The install directory may have been replaced: a patch declined before is tried again.
    void forgetDeclined() { declinedFor.clear(); }

    // Chooses, among the patches of `job` (whose file is `path` and must be `result`, growing
    // to no more than `resultLimit` where it has no size), the first whose source an installed
    // release holds; and the staging name the patch is fetched to. False when the job's file is
    // not made from a patch, `target` still at the file's own staging name.
    bool plan(const FileJob &job, const QString &path, const FileIdentity &result, qint64 resultLimit,
              LocalSources &sources, StagedTarget &target, const QString &root);
    // Where the fetch of the planned patch starts: a patch fetched whole before is checked and
    // then open in `patchFile` (true); one fetched in part goes on from `offset`, whose bytes
    // `check` holds the digests of; anything else goes, `offset` 0.
    bool resume(StagedTarget &target, FinalCheck &check, quint64 recordedOffset, QFile &patchFile, quint64 &offset);
    // Applies the fetched patch, open in `patchFile`, into the staging name of the file at
    // `path` below `root`, which then takes the file's name and goes to `sync` as a fetched
    // file would. On any failure no result is left staged.
    PatchOutcome apply(LocalSources &sources, FileSync *sync, const QString &root, const QString &path,
                       QFile &patchFile);
    // The planned patch is done with: applied, or declined for `path`, which is then fetched
    // whole.
    void finish() { planned = Plan{}; }
    void decline(const QString &path);

    // While the planned patch is fetched in the file's place.
    bool active() const { return planned.active; }
    QString address() const { return planned.address; }
    const FileIdentity &patch() const { return planned.patch; }
    // The installed file the patch applies to: the one found when it was planned, then the
    // one it was applied to.
    QString from() const { return origin; }
    // The length of the file the latest patch made.
    qint64 resultBytes() const { return made; }

private:
    struct Plan
    {
        bool active = false;
        QString address;
        FileIdentity patch;
        FileIdentity source;
        FileIdentity result;
        qint64 resultLimit = -1; // where the file has no size, what it may grow to
    };
    Plan planned;
    QString origin;
    qint64 made = 0;
    // The target whose patch failed.
    QString declinedFor;
};
