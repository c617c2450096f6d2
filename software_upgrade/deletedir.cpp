#include "deletedir.h"

#include "pathrules.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A link to a directory is a directory entry on some systems: unlink it either way, never
// what it points to.
bool removeLink(const QString &path)
{
    return QFile::remove(path) || QDir().rmdir(path);
}

// Removes what `dir` holds, then `dir` itself. `dir` is absolute and no link.
void removeTree(const QString &dir)
{
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // A link is tested first: isDir() answers for what it leads to.
        if (IsLink(entry))
            removeLink(entry.absoluteFilePath());
        else if (entry.isDir())
            removeTree(entry.absoluteFilePath());
        else
            QFile::remove(entry.absoluteFilePath());
    }
    QDir().rmdir(dir);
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
    if (IsLink(top)) {
        if (!removeLink(absolute))
            return false;
    } else if (top.isDir()) {
        removeTree(absolute);
        if (QFileInfo::exists(absolute))
            return false;
    } else {
        // Nothing there, or a file: not a directory to remove.
        return true;
    }
    removeEmptyParents(absolute, keep);
    return true;
}

bool RemoveTreeInside(const QString &root, const QStringList &segments)
{
    const QString base = QFileInfo(root).canonicalFilePath();
    if (base.isEmpty() || segments.isEmpty())
        return false;
    QString path = base;
    for (int i = 0; i < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        if (segment.isEmpty() || segment == "." || segment == ".." || segment.contains('/')
            || segment.contains('\\')) {
            qDebug().noquote() << QString("not removing %1 below %2: unusable name").arg(segments.join('/'), root);
            return false;
        }
        path += '/' + segment;
        // Through a link the tree would be somewhere else, possibly outside root.
        if (i + 1 < segments.size() && IsLink(QFileInfo(path))) {
            qDebug().noquote() << QString("not removing %1 below %2: %3 is a link").arg(segments.join('/'), root, path);
            return false;
        }
    }
    return DeleteDir(path, base);
}
