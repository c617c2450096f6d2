#include "deletedir.h"

#include "pathrules.h"
#include "pinneddir.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <vector>

namespace {

// Removes `name` in `parent` as DeleteDir does: a link as itself, a directory with all it
// holds. Nothing there, or a file: not a directory to remove, and left alone. False when a
// directory or link remains.
bool removeEntry(const PinnedDir &parent, const QString &name)
{
    switch (parent.kindOf(name)) {
    case PinnedDir::Link:
        return parent.removeFile(name);
    case PinnedDir::Directory:
        parent.removeTree(name);
        return parent.kindOf(name) == PinnedDir::Missing;
    default:
        return true;
    }
}

void removeEmptyParents(const QString &path, const QString &keep)
{
    const QString stop = keep.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(keep).absoluteFilePath());
    QString parent = QFileInfo(path).path();
    while (parent != stop && !QDir(parent).isRoot() && QDir().rmdir(parent))
        parent = QFileInfo(parent).path();
}

} // namespace

bool DeleteDir(const QString &path, const QString &keep)
{
    if (path.isEmpty())
        return false;
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QFileInfo top(absolute);
    if (top.fileName().isEmpty())
        return false; // the root of a drive
    // The walk starts at the parent as the caller names it; from there down no link is followed.
    QString why;
    const PinnedDir parent = PinnedDir::openRoot(top.path(), why);
    if (!parent.isValid())
        return true;
    const PinnedDir::Kind kind = parent.kindOf(top.fileName());
    if (kind != PinnedDir::Link && kind != PinnedDir::Directory)
        return true;
    if (!removeEntry(parent, top.fileName()))
        return false;
    removeEmptyParents(absolute, keep);
    return true;
}

bool RemoveTreeInside(const QString &root, const QStringList &segments)
{
    const QString base = QFileInfo(root).canonicalFilePath();
    if (base.isEmpty() || segments.isEmpty())
        return false;
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == "." || segment == ".." || segment.contains('/')
            || segment.contains('\\')) {
            qDebug().noquote() << QString("not removing %1 below %2: unusable name").arg(segments.join('/'), root);
            return false;
        }
    }
    // Each level is held by a handle opened from the one above without following a link, so a
    // directory swapped for a link at any moment of the walk cannot lead it outside root.
    QString why;
    std::vector<PinnedDir> levels;
    levels.push_back(PinnedDir::openRoot(base, why));
    if (!levels.back().isValid())
        return false;
    for (int i = 0; i + 1 < segments.size(); ++i) {
        bool missing = false;
        PinnedDir next = levels.back().sub(segments.at(i), false, why, &missing);
        if (!next.isValid()) {
            if (missing)
                return true;
            qDebug().noquote() << QString("not removing %1 below %2: %3").arg(segments.join('/'), root, why);
            return false;
        }
        levels.push_back(std::move(next));
    }
    if (!removeEntry(levels.back(), segments.last()))
        return false;
    // Emptied parents go, up to root and never root itself.
    for (int i = int(levels.size()) - 1; i > 0; --i) {
        if (!levels.at(size_t(i) - 1).removeEmptyDir(segments.at(i - 1)))
            break;
    }
    return true;
}

bool RemoveItemReleasesInside(const QString &root, int softwareId, const QStringList &keep)
{
    const QString base = QFileInfo(root).canonicalFilePath();
    if (base.isEmpty())
        return false;
    QString why;
    const PinnedDir top = PinnedDir::openRoot(base, why);
    if (!top.isValid())
        return false;
    const QString item = QString::number(softwareId);
    switch (top.kindOf(item)) {
    case PinnedDir::Directory:
        break;
    case PinnedDir::Link:
        // In the item's place, and never followed.
        return top.removeFile(item);
    default:
        return true; // nothing there, or a file that is no item's directory
    }
    bool missing = false;
    const PinnedDir dir = top.sub(item, false, why, &missing);
    if (!dir.isValid()) {
        if (!missing)
            qDebug().noquote() << QString("not removing the releases of %1 below %2: %3").arg(item, root, why);
        return missing;
    }
    bool gone = true;
    for (const QString &name : dir.entries()) {
        if (keep.contains(name) || !IsSafeVersion(name))
            continue;
        const PinnedDir::Kind kind = dir.kindOf(name);
        if (kind == PinnedDir::Directory || kind == PinnedDir::Link)
            gone = removeEntry(dir, name) && gone;
    }
    top.removeEmptyDir(item);
    return gone;
}
