#include "pinneddir.h"

// The same operations by path, with Qt alone: the side a Windows build takes, and the one a
// portable build takes on Linux. Each entry is looked at before it is used, which refuses a
// link planted before the step, not one swapped in during it: a walk by path cannot be safe
// against a concurrent swap of a directory for a link.
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
#error "pinneddir_portable.cpp is for builds without POSIX descriptors; the build picks pinneddir_posix.cpp"
#endif

#include "pathrules.h"
#include "pinneddir_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using PinnedDirNames::isEntryName;
using PinnedDirNames::joined;

namespace {

PinnedDir::Kind kindAtPath(const QString &path)
{
    const QFileInfo entry(path);
    if (IsLink(entry))
        return PinnedDir::Link;
    if (!entry.exists())
        return PinnedDir::Missing;
    if (entry.isDir())
        return PinnedDir::Directory;
    return entry.isFile() ? PinnedDir::File : PinnedDir::Other;
}

bool removeTreeAtPath(const QString &path)
{
    const PinnedDir::Kind kind = kindAtPath(path);
    if (kind == PinnedDir::Missing)
        return true;
    if (kind != PinnedDir::Directory)
        return QFile::remove(path) || QDir().rmdir(path);
    const QStringList names =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        removeTreeAtPath(path + '/' + name);
    return QDir().rmdir(path) || !QFileInfo::exists(path);
}

} // namespace

PinnedDir::~PinnedDir() = default;
PinnedDir::PinnedDir(PinnedDir &&other) noexcept : valid(other.valid), dirPath(std::move(other.dirPath))
{
    other.valid = false;
}
PinnedDir &PinnedDir::operator=(PinnedDir &&other) noexcept
{
    valid = other.valid;
    other.valid = false;
    dirPath = std::move(other.dirPath);
    return *this;
}

bool PinnedDir::isValid() const { return valid; }

PinnedDir PinnedDir::again() const
{
    PinnedDir copy;
    copy.valid = valid;
    copy.dirPath = dirPath;
    return copy;
}

PinnedDir PinnedDir::openRoot(const QString &path, QString &why)
{
    PinnedDir root;
    if (QFileInfo(path).isDir()) {
        root.valid = true;
        root.dirPath = path;
    } else {
        why = path + " is not a directory";
    }
    return root;
}

// Looked at by path, then made by path: a failed mkdir shows as what is there after it.
PinnedDir::Kind PinnedDir::openSubdir(const QString &name, bool create, PinnedDir &child, QString &) const
{
    const QString path = joined(dirPath, name);
    Kind kind = kindAtPath(path);
    if (kind == Missing && create) {
        QDir().mkdir(path);
        kind = kindAtPath(path);
    }
    child.valid = kind == Directory;
    return kind;
}

QStringList PinnedDir::entries() const
{
    return isValid() ? QDir(dirPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                     : QStringList();
}

PinnedDir::Kind PinnedDir::kindOf(const QString &name) const
{
    return isValid() && isEntryName(name) ? kindAtPath(joined(dirPath, name)) : Missing;
}

qint64 PinnedDir::fileSize(const QString &name) const
{
    return kindOf(name) == File ? QFileInfo(joined(dirPath, name)).size() : -1;
}

bool PinnedDir::openFile(const QString &name, QFile &file, QIODevice::OpenMode mode, QString &why) const
{
    const QString path = joined(dirPath, name);
    const Kind kind = kindOf(name);
    if (!isValid() || !isEntryName(name) || (kind != File && kind != Missing)) {
        why = path + " is not a regular file";
        return false;
    }
    if (file.isOpen())
        file.close();
    file.setFileName(path);
    // Qt empties a file opened to be written alone; opened to be read as well, it keeps its
    // bytes, as the descriptor side does.
    QIODevice::OpenMode openMode = mode | QIODevice::Unbuffered;
    if ((mode & QIODevice::WriteOnly) && !(mode & (QIODevice::ReadOnly | QIODevice::Append | QIODevice::NewOnly)))
        openMode |= QIODevice::ReadOnly;
    if (!file.open(openMode)) {
        why = QString("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool PinnedDir::removeFile(const QString &name) const
{
    const Kind kind = kindOf(name);
    if (kind == Missing || kind == Directory)
        return false;
    const QString path = joined(dirPath, name);
    return QFile::remove(path) || (kind == Link && QDir().rmdir(path));
}

bool PinnedDir::removeEmptyDir(const QString &name) const
{
    return kindOf(name) == Directory && QDir().rmdir(joined(dirPath, name));
}

bool PinnedDir::removeTree(const QString &name) const
{
    return isValid() && isEntryName(name) && removeTreeAtPath(joined(dirPath, name));
}

bool PinnedDir::rename(const QString &from, const PinnedDir &target, const QString &to, QString &why) const
{
    const QString source = joined(dirPath, from);
    const QString destination = joined(target.dirPath, to);
    if (!isValid() || !target.isValid() || kindOf(from) != File || target.kindOf(to) == Link
        || target.kindOf(to) == Directory) {
        why = QString("cannot rename %1 to %2").arg(source, destination);
        return false;
    }
    // QFile::rename refuses to replace; the file at the destination is one the caller
    // decided to replace.
    QFile::remove(destination);
    if (QFile::rename(source, destination))
        return true;
    why = QString("cannot rename %1 to %2").arg(source, destination);
    return false;
}

bool PinnedDir::sync(QString &why) const
{
    // A directory cannot be opened to be synced here; the system keeps its entries with the
    // files, which are flushed one by one where they are written.
    Q_UNUSED(why);
    return isValid();
}
