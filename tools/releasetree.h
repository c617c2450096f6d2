#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

class PinnedDir;

// What publish_release would publish from a release directory, and every reason not to. The
// whole tree is judged before anything is written, so a refused release leaves the output
// directory as it was.

// Trees deeper than this are refused: no release needs it, and each level holds a handle
// while it is walked.
constexpr int MaxTreeDepth = 64;

struct ReleaseTree
{
    // The files, relative to the release directory, "/"-separated, sorted.
    QStringList paths;
    // Each file's size when the walk listed it: no more than that is read of it.
    QHash<QString, qint64> sizes;
    // One line for each refused entry, naming it; empty when the tree can be published.
    QStringList problems;
    // Entries whose name starts with "." (with all they hold) that were left out.
    int skippedHidden = 0;
};

// Walks the tree below `root`, held by handle, never following a link. Refuses:
//  - links (symbolic links and junctions, to files or directories) and entries that are
//    neither files nor directories: a link's content lives outside the release, and its
//    target may change after it was signed;
//  - paths the agent would refuse (see IsSafeRelativePath), the policy's own names;
//  - names Windows cannot create (`|`, `?`, `*`, `<`, `>`, `:`, `"`, control characters);
//  - names that differ only in letter case, which one directory on Windows cannot hold apart;
//  - directories deeper than MaxTreeDepth.
// Hidden entries are skipped unless `includeHidden`.
ReleaseTree ScanReleaseTree(const PinnedDir &root, bool includeHidden);

// `path` with control characters shown as \xHH, for a message on one line.
QString Printable(const QString &path);
