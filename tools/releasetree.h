#pragma once

#include <QString>
#include <QStringList>

// What publish_release would publish from a release directory, and every reason not to. The
// whole tree is judged before anything is written, so a refused release leaves the output
// directory as it was.

struct ReleaseTree
{
    // The files, relative to the release directory, "/"-separated, sorted.
    QStringList paths;
    // One line for each refused entry, naming it; empty when the tree can be published.
    QStringList problems;
    // Entries whose name starts with "." (with all they hold) that were left out.
    int skippedHidden = 0;
};

// Walks `root` without following any link. Refuses:
//  - links (symbolic links and junctions, to files or directories) and entries that are
//    neither files nor directories: a link's content lives outside the release, and its
//    target may change after it was signed;
//  - paths the agent would refuse (see IsSafeRelativePath), the policy's own names;
//  - names Windows cannot create (`|`, `?`, `*`, `<`, `>`, `:`, `"`, control characters);
//  - names that differ only in letter case, which one directory on Windows cannot hold apart.
// Hidden entries are skipped unless `includeHidden`.
ReleaseTree ScanReleaseTree(const QString &root, bool includeHidden);

// Refuses writing `paths` and the policy's own files below `output` when a link stands on the
// way, inside the output directory: a write through it would land outside. The output
// directory itself may be a link; the operator chose it.
QStringList OutputProblems(const QString &output, const QStringList &paths);

// `path` with control characters shown as \xHH, for a message on one line.
QString Printable(const QString &path);
