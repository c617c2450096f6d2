#pragma once

#include <QString>

class FinalCheck;
class StagedTarget;

// What is on disk for a job's target decides how its file goes on: already there and
// checked, continued from its staging file (or from a file an older layout left at its name),
// or started over. A target that may not be written is refused.
class TargetVerdict
{
public:
    enum Kind { Refused, Present, Continue, StartOver };

    // Sets `target` to `path` below `root` and looks at what is there. `offset` is where the
    // job asks the file to go on; with `resumeStaged`, a staging file is progress even from
    // offset 0. `check` ends with the digests of the bytes kept, and `sizeLimit` bounds what
    // a staging file may hold to count.
    Kind judge(StagedTarget &target, const QString &root, const QString &path, FinalCheck &check, qint64 sizeLimit,
               quint64 offset, bool resumeStaged);
    // Where the file goes on: the bytes kept (Continue), 0 (StartOver), or the offset asked for.
    quint64 offset() const { return at; }
    // The length of the file found complete (Present).
    qint64 presentBytes() const { return present; }

private:
    // The file at the target's name: true when it is complete; else it is continued as the
    // staging file (`continuesStaged`) or removed.
    bool settleFinal(StagedTarget &target, FinalCheck &check, qint64 staged, bool &continuesStaged);

    quint64 at = 0;
    qint64 present = -1;
};
