#include "patchjob.h"

#include "digest.h"
#include "filejob.h"
#include "finalcheck.h"
#include "localsources.h"
#include "requestdefaults.h"
#include "stagedtarget.h"

#include <QDebug>
#include <QFile>

void PatchJob::startJob(const QString &path)
{
    planned = Plan{};
    if (path != declinedFor)
        declinedFor.clear();
}

void PatchJob::decline(const QString &path)
{
    declinedFor = path;
    planned = Plan{};
}

bool PatchJob::plan(const FileJob &job, const QString &path, const FileIdentity &result, qint64 resultLimit,
                    LocalSources &sources, StagedTarget &target, const QString &root)
{
    if (path == declinedFor || !job.hasPatches())
        return false;
    Plan chosen;
    for (const FilePatch &offered : job.patches()) {
        const FileIdentity &held = offered.source;
        const FileIdentity &patch = offered.patch;
        // Only a patch whose bytes are bound by a size and a digest is fetched.
        if (patch.size < 0 || patch.sha256.size() != 64 || held.size < 0 || !IsHttpAddress(offered.address))
            continue;
        QFile file;
        origin = sources.openMatching(held, file);
        if (!origin.isEmpty()) {
            chosen = Plan{true, offered.address, patch, held, result, resultLimit};
            break;
        }
    }
    if (!chosen.active) {
        qDebug().noquote() << "no patch of" << path << "applies to a file held here; fetching it whole";
        return false;
    }
    // The patch is staged under the file's name with a suffix that ends in a dot, which no
    // release file's name may: it never meets the staging file of one.
    QString why;
    if (!target.setTarget(root, path + "." + chosen.patch.sha256.left(16) + ".patch.", why)) {
        target.setTarget(root, path, why);
        return false;
    }
    planned = chosen;
    return true;
}

bool PatchJob::resume(StagedTarget &target, FinalCheck &check, quint64 recordedOffset, QFile &patchFile,
                      quint64 &offset)
{
    offset = 0;
    const qint64 staged = target.stagedSize();
    if (staged < 0)
        return false;
    // A patch fetched whole before is checked and applied; one fetched in part goes on.
    const bool whole = staged == planned.patch.size;
    const quint64 keep = whole ? quint64(staged) : qMin(recordedOffset, quint64(staged));
    QFile stagedFile;
    FileDigests digests;
    QString why;
    if (keep > 0 && target.openStaged(stagedFile, why) && check.readFile(stagedFile, keep, digests)) {
        stagedFile.close();
        offset = keep;
        if (whole && SameDigest(digests.sha256Hex(), planned.patch.sha256) && target.openStaged(patchFile, why))
            return true;
    }
    if (offset == 0 || whole) {
        target.removeStaged();
        check.restart();
        offset = 0;
    }
    return false;
}

PatchOutcome PatchJob::apply(LocalSources &sources, FileSync *sync, const QString &root, const QString &path,
                             QFile &patchFile)
{
    QFile held;
    origin = sources.openMatching(planned.source, held);
    StagedTarget fileStage;
    // The file made takes its name as a fetched one would, and is synced as one.
    fileStage.syncCommittedTo(sync);
    QFile out;
    QString why;
    PatchOutcome outcome;
    if (origin.isEmpty()) {
        outcome = PatchOutcome{PatchOutcome::NoSource, "the file it applies to is no longer held"};
    } else if (!fileStage.setTarget(root, path, why) || !fileStage.openStaged(out, why) || !out.resize(0)) {
        outcome = PatchOutcome{PatchOutcome::NoRoom, "cannot open the staging file: " + why};
    } else {
        outcome = ApplyPatch(held, planned.source.size, patchFile, planned.patch, out, planned.result,
                             planned.resultLimit);
        if (outcome.applied() && !fileStage.commit(out, why))
            outcome = PatchOutcome{PatchOutcome::NoRoom, "cannot put the result in place: " + why};
    }
    if (!outcome.applied()) {
        if (out.isOpen())
            out.close();
        fileStage.removeStaged();
        return outcome;
    }
    made = planned.result.size >= 0 ? planned.result.size : out.size();
    return outcome;
}
