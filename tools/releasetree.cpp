/*
 * Walks a release directory recursively into a flat list of files, sizes and problems, then judges
 * the collected paths as a whole. A refusal never stops the scan: each adds a line to the tree's
 * problems and the work goes on, so one run can show several. Links, depth and entry kinds are
 * judged during the walk, while names and case collisions wait for the full, sorted list.
 */
#include "releasetree.h"

#include "pathrules.h"
#include "pinneddir.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace {

// Compared with the whole relative path, so "Policy.JSON" at the root is refused while
// "sub/policy.json" is not.
const QStringList PolicyNames{"policy.json", "policy.json.sig"};

// Beyond what the agent refuses everywhere: the characters Win32 does not allow in a name.
bool IsWindowsName(const QString &path)
{
    static const QString invalid = QStringLiteral("|?*<>:\"");
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || invalid.contains(c))
            return false;
    }
    return true;
}

// `depth` is the level of `dir` itself, 1 for the root, and `prefix` is empty or ends in "/".
// Files at level 64 are still listed; a directory found there is refused unopened.
void Walk(const PinnedDir &dir, const QString &prefix, int depth, bool includeHidden, ReleaseTree *tree)
{
    QStringList names = dir.entries();
    // Keeps the order of the problem lines independent of the order in which the directory gives
    // its entries.
    std::sort(names.begin(), names.end());
    for (const QString &name : std::as_const(names)) {
        const QString path = prefix + name;
        const PinnedDir::Kind kind = dir.kindOf(name);
        // Comes before the kind is judged, so a hidden link is skipped, not refused, and a hidden
        // directory counts as one entry whatever it holds.
        if (name.startsWith('.') && !includeHidden) {
            ++tree->skippedHidden;
        } else if (kind == PinnedDir::Link) {
            tree->problems << "refusing " + Printable(path) + ": a link; publish what it points to instead";
        } else if (kind == PinnedDir::Directory) {
            QString why;
            const PinnedDir sub = depth < MaxTreeDepth ? dir.sub(name, false, why) : PinnedDir();
            if (depth >= MaxTreeDepth)
                tree->problems << QString("refusing %1: deeper than %2 levels").arg(Printable(path)).arg(MaxTreeDepth);
            else if (!sub.isValid())
                tree->problems << "refusing " + Printable(path) + ": " + why;
            else
                Walk(sub, path + "/", depth + 1, includeHidden, tree);
        } else if (kind == PinnedDir::File) {
            tree->paths << path;
            tree->sizes.insert(path, dir.fileSize(name));
        } else if (kind == PinnedDir::Other) {
            tree->problems << "refusing " + Printable(path) + ": neither a file nor a directory";
        } else if (name.contains('\\')) {
            // Not even looked at: a name with a separator of Windows is no entry of one directory.
            tree->problems << "refusing " + Printable(path) + ": a path the agent would reject";
        } else {
            tree->problems << "refusing " + Printable(path) + ": it went while the release was read";
        }
    }
}

// Every path and directory on the way whose name equals another's but for letter case.
QStringList CaseCollisions(const QStringList &paths)
{
    QStringList problems;
    QHash<QString, QString> seen; // case-folded prefix -> the prefix as first met
    QSet<QString> reported;
    for (const QString &path : paths) {
        // Tries each directory prefix, then the whole path once no "/" is left. With "Data/a" and
        // "data/b", the prefix "data" meets "Data" under the same folded key and is reported, once
        // however many files lie below it.
        for (int end = path.indexOf('/'); ; end = path.indexOf('/', end + 1)) {
            const QString prefix = end < 0 ? path : path.left(end);
            const QString folded = prefix.toCaseFolded();
            const auto it = seen.constFind(folded);
            if (it == seen.constEnd()) {
                seen.insert(folded, prefix);
            } else if (*it != prefix && !reported.contains(folded)) {
                reported.insert(folded);
                problems << "refusing " + Printable(prefix) + ": its name differs from " + Printable(*it)
                                + " only in letter case";
            }
            if (end < 0)
                break;
        }
    }
    return problems;
}

} // namespace

ReleaseTree ScanReleaseTree(const PinnedDir &root, bool includeHidden)
{
    ReleaseTree tree;
    Walk(root, QString(), 1, includeHidden, &tree);
    // Sorting within each directory is not enough: the walk gives "a/x" before "a.txt", but as
    // whole strings "a.txt" comes first, since "." sorts before "/".
    tree.paths.sort();
    for (const QString &path : std::as_const(tree.paths)) {
        if (PolicyNames.contains(path, Qt::CaseInsensitive))
            tree.problems << "refusing " + Printable(path) + ": the name of the policy's own file";
        else if (!IsWindowsName(path))
            tree.problems << "refusing " + Printable(path) + ": a name Windows cannot create";
        else if (!IsSafeRelativePath(path))
            tree.problems << "refusing " + Printable(path) + ": a path the agent would reject";
    }
    tree.problems << CaseCollisions(tree.paths);
    return tree;
}

QString Printable(const QString &path)
{
    QString shown;
    for (const QChar c : path) {
        // A line feed becomes \x0a, so a file name cannot break a message into two lines.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QString("\\x%1").arg(c.unicode(), 2, 16, QChar('0'));
        else
            shown += c;
    }
    return shown;
}
