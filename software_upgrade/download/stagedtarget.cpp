#include "stagedtarget.h"

#include "filesync.h"
#include "installlayout.h"
#include "pathrules.h"
#include "writeback.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <io.h>
#endif

const QString StagedTarget::StagingDirName = QString::fromLatin1(InstallLayout::StagingDirName);

namespace {

// Without its trailing slash a root has one spelling, so setTarget() can compare roots as strings;
// "/" alone keeps its slash.
QString normalisedRoot(const QString &root)
{
    QString normalised = NormaliseLocalPath(root);
    if (normalised.size() > 1 && normalised.endsWith('/'))
        normalised.chop(1);
    return normalised;
}

QString joinedPath(const QString &directory, const QStringList &names)
{
    QString path = directory;
    for (const QString &name : names)
        path += (path.endsWith('/') ? "" : "/") + name;
    return path;
}

// Splits `target` into the root it lies below, its directories below that root and its
// name. False, with the reason, when it is no file below the root.
bool splitTarget(const QString &root, const QString &target, QString &base, QStringList &dirs, QString &name,
                 QString &why)
{
    const int slash = target.lastIndexOf('/');
    QString relative;
    base = normalisedRoot(root);
    // With no root given, the target's own directory is the root: "/a/b.txt" gives "/a", "/b.txt"
    // gives "/" and "b.txt" gives ".".
    if (base.isEmpty()) {
        base = slash > 0 ? target.left(slash) : slash == 0 ? QString("/") : QString(".");
        relative = target.mid(slash + 1);
    } else {
        // The slash belongs to the prefix, or "/data/rel" would take in "/data/release/x".
        const QString prefix = base == "/" ? base : base + '/';
        if (!target.startsWith(prefix) || slash < prefix.size() - 1 || slash == target.size() - 1) {
            why = QString("not a file inside %1").arg(base);
            return false;
        }
        relative = target.mid(prefix.size());
    }
    dirs.clear();
    for (const QString &segment : relative.split('/')) {
        if (segment.isEmpty() || segment == ".")
            continue;
        if (segment == "..") {
            why = QString("it leads out of %1").arg(base);
            return false;
        }
        dirs.append(segment);
    }
    if (dirs.isEmpty()) {
        why = target + " names no file";
        return false;
    }
    name = dirs.takeLast();
    // The staging directory sits among an item's versions, which no version may then share.
    if (dirs.size() > 1 && dirs.at(1) == StagedTarget::StagingDirName) {
        why = QString("a version may not be named %1").arg(StagedTarget::StagingDirName);
        return false;
    }
    return true;
}

// The directories from the root to the staging file of a target in root/dirs: in the target's
// top directory (its item's, on the item's own volume), else in the root.
QStringList stagingDirsFor(const QStringList &dirs)
{
    if (dirs.isEmpty())
        return QStringList{StagedTarget::StagingDirName};
    // For 12/1.0/bin this gives 12/.staging/1.0/bin.
    return QStringList{dirs.first(), StagedTarget::StagingDirName} + dirs.mid(1);
}

} // namespace

QString StagedTarget::stagedPathFor(const QString &root, const QString &target)
{
    QString base, name, why;
    QStringList dirs;
    if (!splitTarget(root, target, base, dirs, name, why))
        return QString();
    return joinedPath(base, stagingDirsFor(dirs) + QStringList{name});
}

bool StagedTarget::setTarget(const QString &root, const QString &target, QString &why)
{
    QString base;
    QStringList nextDirs;
    QString nextName;
    if (!splitTarget(root, target, base, nextDirs, nextName, why)) {
        // Nothing is done any more in the name of the target before.
        tidy();
        dirs.clear();
        fileName.clear();
        return false;
    }
    const bool sameRoot = base == rootPath && root.isEmpty() == ownRoot;
    // tidy() derives the names to remove from `dirs`, so it has to run before `dirs` is replaced.
    // The open chain is kept only when the next target is staged in the very same directory;
    // otherwise its last handle would lead to the wrong one.
    if (!keepingDirs || !sameRoot || stagingDirsFor(nextDirs) != stagingDirsFor(dirs))
        tidy();
    if (!sameRoot) {
        rootPath = base;
        ownRoot = root.isEmpty();
        rootDir = PinnedDir();
    }
    dirs = nextDirs;
    fileName = nextName;
    return true;
}

// Gives up the handles without removing a directory, unlike tidy(); the next use opens the root
// again.
void StagedTarget::forget()
{
    staging.clear();
    rootDir = PinnedDir();
}

void StagedTarget::tidy()
{
    if (!staging.empty())
        removeEmptyStagingDirs();
}

QString StagedTarget::stagedPath() const
{
    return joinedPath(rootPath, stagingDirsFor(dirs) + QStringList{fileName});
}

const PinnedDir &StagedTarget::root(bool create, QString &why)
{
    if (!rootDir.isValid()) {
        // Only a root taken from the target itself is created; one that was given has to exist.
        if (ownRoot && create)
            QDir().mkpath(rootPath);
        rootDir = PinnedDir::openRoot(rootPath, why);
    }
    return rootDir;
}

PinnedDir::Kind StagedTarget::finalKind(QString &why)
{
    bool missing = false;
    const PinnedDir directory = root(false, why).walk(dirs, false, why, &missing);
    // A directory below the root that is there but cannot be walked into counts as Link, so it is
    // not mistaken for a free place.
    if (!directory.isValid())
        return missing || !rootDir.isValid() ? PinnedDir::Missing : PinnedDir::Link;
    const PinnedDir::Kind kind = directory.kindOf(fileName);
    if (kind == PinnedDir::Link)
        why = directory.path() + '/' + fileName + " is a link";
    else if (kind != PinnedDir::File && kind != PinnedDir::Missing)
        why = directory.path() + '/' + fileName + " is not a file";
    return kind;
}

bool StagedTarget::openFinal(QFile &file, QString &why)
{
    const PinnedDir directory = root(false, why).walk(dirs, false, why);
    return directory.isValid() && directory.openFile(fileName, file, QIODevice::ReadOnly, why);
}

void StagedTarget::removeFinal()
{
    QString why;
    const PinnedDir directory = root(false, why).walk(dirs, false, why);
    if (directory.kindOf(fileName) == PinnedDir::File)
        directory.removeFile(fileName);
}

bool StagedTarget::openStagingDirs(bool create, QString &why)
{
    // The chain is filled completely or not at all, so one that is not empty needs no further
    // look.
    if (!staging.empty())
        return true;
    const PinnedDir &base = root(create, why);
    if (!base.isValid())
        return false;
    // Entry 0 is the root and entry i the directory of the i-th name, which
    // removeEmptyStagingDirs() counts on.
    staging.push_back(base.again());
    for (const QString &name : stagingDirsFor(dirs)) {
        PinnedDir next = staging.back().sub(name, create, why);
        if (!next.isValid()) {
            staging.clear();
            return false;
        }
        staging.push_back(std::move(next));
    }
    return true;
}

void StagedTarget::removeEmptyStagingDirs()
{
    // Up to the staging directory itself; the item directory above it stays.
    const QStringList names = stagingDirsFor(dirs);
    const int top = int(names.indexOf(StagingDirName));
    // Works from the deepest directory up, removing each through its parent's handle. For
    // 12/.staging/1.0/bin, i runs 4, 3, 2 and removes bin, 1.0 and .staging. The first that cannot
    // be removed ends it, since those above then still hold something.
    for (int i = int(staging.size()) - 1; i > top && i <= names.size(); --i) {
        if (!staging.at(size_t(i) - 1).removeEmptyDir(names.at(i - 1)))
            break;
    }
    staging.clear();
}

// Asking creates no directories; -1 when they cannot be opened is distinct from 0 for an empty
// file, which discardEmptyStaged() relies on.
qint64 StagedTarget::stagedSize()
{
    QString why;
    return openStagingDirs(false, why) ? staging.back().fileSize(fileName) : -1;
}

// Moves the installed file into staging by a rename, so its bytes are not copied; the final name
// is then gone until commit().
bool StagedTarget::adoptFinal(QString &why)
{
    if (!openStagingDirs(true, why))
        return false;
    const PinnedDir directory = root(false, why).walk(dirs, false, why);
    return directory.isValid() && directory.rename(fileName, staging.back(), fileName, why);
}

bool StagedTarget::openStaged(QFile &file, QString &why)
{
    return openStagingDirs(true, why)
           && staging.back().openFile(fileName, file, QIODevice::ReadWrite, why);
}

void StagedTarget::removeStaged()
{
    QString why;
    if (!openStagingDirs(false, why))
        return;
    staging.back().removeFile(fileName);
    if (!keepingDirs)
        removeEmptyStagingDirs();
}

void StagedTarget::discardEmptyStaged()
{
    if (stagedSize() == 0)
        removeStaged();
}

bool StagedTarget::commit(QFile &file, QString &why)
{
#ifdef Q_OS_WIN
    // Qt hands written bytes to the system only; the disk has them once this returns.
    if (file.isOpen() && file.handle() >= 0)
        _commit(file.handle());
#endif
    // Their sync then finds these bytes on their way to the disk already.
    WriteBehind::startAll(file);
    const int handle = durable ? FileSync::duplicate(file) : -1;
    file.close();
    if (!commitStaged(why)) {
        FileSync::discard(handle);
        return false;
    }
    // Only a file that has its name is synced: one whose rename failed is no file of a release.
    if (durable)
        durable->add(handle, rootPath, dirs, fileName);
    return true;
}

void StagedTarget::makeDurable(const QFile &file)
{
    if (durable)
        durable->add(FileSync::duplicate(file), rootPath, dirs, fileName);
}

bool StagedTarget::commitStaged(QString &why)
{
    if (!openStagingDirs(false, why))
        return false;
    const PinnedDir directory = root(false, why).walk(dirs, true, why);
    if (!directory.isValid() || !staging.back().rename(fileName, directory, fileName, why))
        return false;
    if (!keepingDirs)
        removeEmptyStagingDirs();
    return true;
}

void PruneStaging(const QString &root, const QSet<QString> &keep)
{
    QString why;
    const PinnedDir base = PinnedDir::openRoot(root, why);
    // The root's own staging directory holds policies and signatures, no release's files.
    base.removeTree(StagedTarget::StagingDirName);
    for (const QString &item : base.entries()) {
        // Anything but an item's directory is the client's, and never entered.
        if (!InstallLayout::IsItemDirName(item))
            continue;
        const PinnedDir itemDir = base.sub(item, false, why);
        const PinnedDir staging = itemDir.sub(StagedTarget::StagingDirName, false, why);
        if (!staging.isValid())
            continue;
        for (const QString &version : staging.entries()) {
            if (!keep.contains(item + '/' + version))
                staging.removeTree(version);
        }
        itemDir.removeEmptyDir(StagedTarget::StagingDirName);
    }
}
