/*
 * Checks download targets against a root directory and creates their missing directories. admit()
 * and make() share walk(), which differs between them only in whether a missing directory ends the
 * check or is created. Directories that pass are cached in `checked`, so setRoot() must drop that
 * cache whenever the root changes.
 */
#include "targetdirectories.h"

#include "configmanager.h"
#include "pathrules.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

void TargetDirectories::setRoot(const QString &root)
{
    QString normalised = ReplaceAll(ReplaceAll(root, "//", "/"), "\\", "/");
    if (normalised.size() > 1 && normalised.endsWith('/'))
        normalised.chop(1);
    if (normalised == rootPath)
        return;
    rootPath = normalised;
    forget();
}

bool TargetDirectories::admit(const QString &target, QString &why)
{
    return walk(target, false, why);
}

bool TargetDirectories::make(const QString &target, QString &why)
{
    return walk(target, true, why);
}

void TargetDirectories::forget()
{
    checked.clear();
    resolvedRoot.clear();
}

bool TargetDirectories::walk(const QString &target, bool create, QString &why)
{
    const int slash = target.lastIndexOf('/');
    if (rootPath.isEmpty()) {
        const QString directory = target.left(slash);
        // A `slash` of 0 or -1 means the target names no directory to create, so mkpath() is
        // skipped.
        if (create && slash > 0 && !checked.contains(directory)) {
            if (!QDir(directory).exists() && !QDir().mkpath(directory)) {
                why = "cannot create " + directory;
                return false;
            }
            checked.insert(directory);
        }
        if (IsLink(QFileInfo(target))) {
            why = target + " is a link";
            return false;
        }
        return true;
    }

    const QString prefix = rootPath == "/" ? rootPath : rootPath + '/';
    if (!target.startsWith(prefix) || slash < prefix.size() - 1 || slash == target.size() - 1) {
        why = QString("not a file inside %1").arg(rootPath);
        return false;
    }
    if (resolvedRoot.isEmpty()) {
        // canonicalFilePath() is empty for a missing path, so a failure is not cached and the next
        // call tries again.
        resolvedRoot = QFileInfo(rootPath).canonicalFilePath();
        if (resolvedRoot.isEmpty()) {
            why = rootPath + " does not exist";
            return false;
        }
    }

    // From the resolved root down, every level a real directory: checked once, then trusted.
    QString path = resolvedRoot;
    const QStringList segments = target.mid(prefix.size()).split('/');
    // The last segment is the file and is left out here: 12/1.4.0/a.dll below the root checks 12,
    // then 12/1.4.0.
    for (int i = 0; i + 1 < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        if (segment.isEmpty() || segment == ".")
            continue;
        if (segment == "..") {
            why = QString("it leads out of %1").arg(rootPath);
            return false;
        }
        path += '/' + segment;
        if (checked.contains(path))
            continue;
        QFileInfo entry(path);
        // exists() follows links and is false for a dangling one, so IsLink() must be asked too,
        // or such a link would pass as missing.
        if (!IsLink(entry) && !entry.exists()) {
            // Nothing below a missing directory exists, a link least of all; it is made
            // only when the transfer starts.
            if (!create)
                return true;
            QDir().mkdir(path);
            // QFileInfo caches what it saw, so a new one is needed after mkdir(). The checks below
            // judge what is there now, which also covers a failed mkdir().
            entry = QFileInfo(path);
        }
        if (IsLink(entry)) {
            why = path + " is a link";
            return false;
        }
        if (!entry.isDir()) {
            why = path + (entry.exists() ? " is not a directory" : ": cannot create it");
            return false;
        }
        checked.insert(path);
    }
    if (IsLink(QFileInfo(path + '/' + segments.last()))) {
        why = target + " is a link";
        return false;
    }
    return true;
}
