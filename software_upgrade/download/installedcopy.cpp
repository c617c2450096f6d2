/*
 * Fills a job's target from an installed release in three steps, open staging, copy matching
 * bytes, commit; a failure at any step returns false.
 */
#include "installedcopy.h"

#include "filejob.h"
#include "localsources.h"
#include "stagedtarget.h"

#include <QDebug>
#include <QFile>

bool InstalledCopy::mayHold(LocalSources &sources, const FileJob &job)
{
    // The sources look for no file whose digests the job does not give.
    return job.hasSoftwareId() && sources.mayHold(job.softwareId(), job.file(), job.identity());
}

bool InstalledCopy::take(LocalSources &sources, const FileJob &job, StagedTarget &target, QFile &file)
{
    // Reset first, so a failed take leaves no source or length from an earlier copy.
    origin.clear();
    copied = 0;
    QString why;
    if (!target.openStaged(file, why)) {
        target.forget();
        return false;
    }
    bool writeFailed = false;
    const QString from = sources.copyMatching(job.softwareId(), job.file(), job.identity(), file, writeFailed);
    // Empty for a failed write as well as for no match; copyMatching() has already cut the file
    // back to nothing.
    if (from.isEmpty()) {
        file.close();
        target.discardEmptyStaged();
        return false;
    }
    // Read before commit() is handed the file, so the length does not depend on the state it
    // leaves.
    const qint64 bytes = file.size();
    if (!target.commit(file, why)) {
        qDebug().noquote() << "cannot put the copy of" << from << "in place:" << why;
        target.forget();
        return false;
    }
    origin = from;
    copied = bytes;
    return true;
}
