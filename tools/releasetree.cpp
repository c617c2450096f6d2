/*
 * Lists a release directory's files as relative paths and collects messages about whatever must
 * not be published. The recursive walk fills one ReleaseTree; the name and letter-case checks then
 * run on its sorted paths and add to the same problem list, without stopping at the first refusal.
 * The check of the output directory is a separate call that takes such paths. Nothing here writes
 * to disk.
 */
#include "releasetree.h"

#include "pathrules.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <utility>

namespace {

// Compared with whole relative paths: "Policy.JSON" at the root is refused, while
// "sub/policy.json" does not match.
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

void Walk(const QDir &dir, const QString &prefix, bool includeHidden, ReleaseTree *tree)
{
    // Hidden and System bring in dot entries, broken links and special files, which would
    // otherwise go missing without being counted or refused.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString path = prefix + entry.fileName();
        // The dot test comes first, so a skipped link is not refused and a skipped directory
        // counts once. Links must be caught before isDir(), which follows them and would lead the
        // walk out of the tree.
        if (entry.fileName().startsWith('.') && !includeHidden) {
            ++tree->skippedHidden;
        } else if (IsLink(entry)) {
            tree->problems << "refusing " + Printable(path) + ": a link; publish what it points to instead";
        } else if (entry.isDir()) {
            Walk(QDir(entry.filePath()), path + "/", includeHidden, tree);
        } else if (entry.isFile()) {
            tree->paths << path;
        } else {
            tree->problems << "refusing " + Printable(path) + ": neither a file nor a directory";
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
        // Takes each directory prefix, then the whole path once no "/" is left. With "Bin/a" and
        // "bin/b", "Bin" is stored under "bin"; the later "bin" finds it, differs, and is reported
        // once.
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

ReleaseTree ScanReleaseTree(const QString &root, bool includeHidden)
{
    ReleaseTree tree;
    Walk(QDir(root), QString(), includeHidden, &tree);
    // The walk yields "a/b" before "a-b", as it finishes directory "a" first; sorting whole paths
    // puts "a-b" ahead.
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

QStringList OutputProblems(const QString &output, const QStringList &paths)
{
    QStringList problems;
    QHash<QString, bool> lookBelow; // prefix -> whether it is a directory, not a link
    for (const QString &path : paths + PolicyNames) {
        for (int end = path.indexOf('/'); ; end = path.indexOf('/', end + 1)) {
            const QString prefix = end < 0 ? path : path.left(end);
            auto it = lookBelow.constFind(prefix);
            if (it == lookBelow.constEnd()) {
                const QFileInfo entry(output + "/" + prefix);
                const bool link = IsLink(entry);
                if (link) {
                    problems << "refusing to write through " + Printable(entry.filePath())
                                    + ": a link inside the output directory";
                }
                // Each prefix is looked up once, so a link shared by many paths gives one message.
                // False, for a link or a missing entry, ends the descent there.
                it = lookBelow.insert(prefix, !link && entry.isDir());
            }
            if (end < 0 || !*it)
                break;
        }
    }
    return problems;
}

QString Printable(const QString &path)
{
    QString shown;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QString("\\x%1").arg(c.unicode(), 2, 16, QChar('0'));
        else
            shown += c;
    }
    return shown;
}
