#include "pinneddir.h"

// Directories held by descriptor: the handle-based walk of POSIX systems.
#if !defined(Q_OS_UNIX) || PORTABLE_BUILD()
#error "pinneddir_posix.cpp is for POSIX builds; the build picks pinneddir_portable.cpp otherwise"
#endif

#include "pinneddir_names.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using PinnedDirNames::isEntryName;
using PinnedDirNames::joined;

namespace {

QByteArray native(const QString &name) { return QFile::encodeName(name); }

PinnedDir::Kind kindAt(int directory, const QByteArray &name)
{
    struct stat st;
    if (::fstatat(directory, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return PinnedDir::Missing;
    if (S_ISLNK(st.st_mode))
        return PinnedDir::Link;
    if (S_ISDIR(st.st_mode))
        return PinnedDir::Directory;
    return S_ISREG(st.st_mode) ? PinnedDir::File : PinnedDir::Other;
}

// Every name in the directory, read before any of them is acted on.
QList<QByteArray> namesIn(int directory)
{
    QList<QByteArray> names;
    const int copy = ::dup(directory);
    if (copy < 0)
        return names;
    DIR *listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(listing);
    return names;
}

// Removes `name` in `parent` and what lies below it. A directory is entered only by a handle
// opened without following a link; whatever is found there instead, at any moment, is removed
// as an entry of its own.
bool removeTreeAt(int parent, const QByteArray &name)
{
    const int directory = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        if (errno == ENOENT)
            return true;
        // A link, a file, or something that was a directory a moment ago.
        return ::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT;
    }
    for (const QByteArray &entry : namesIn(directory)) {
        if (kindAt(directory, entry) == PinnedDir::Directory)
            removeTreeAt(directory, entry);
        else
            ::unlinkat(directory, entry.constData(), 0);
    }
    ::close(directory);
    // If the name now holds a link or a file, this fails and leaves it.
    return ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

} // namespace

PinnedDir::~PinnedDir()
{
    if (fd >= 0)
        ::close(fd);
}

PinnedDir::PinnedDir(PinnedDir &&other) noexcept : fd(other.fd), dirPath(std::move(other.dirPath))
{
    other.fd = -1;
}

PinnedDir &PinnedDir::operator=(PinnedDir &&other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = other.fd;
        other.fd = -1;
        dirPath = std::move(other.dirPath);
    }
    return *this;
}

bool PinnedDir::isValid() const { return fd >= 0; }

PinnedDir PinnedDir::again() const
{
    PinnedDir copy;
    if (isValid()) {
        copy.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        copy.dirPath = dirPath;
    }
    return copy;
}

PinnedDir PinnedDir::openRoot(const QString &path, QString &why)
{
    PinnedDir root;
    root.fd = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root.fd < 0)
        why = QString("%1: %2").arg(path, qt_error_string(errno));
    else
        root.dirPath = path;
    return root;
}

// Opened without following a link, so the directory held is the one at the name at that
// instant; what stood there instead is looked at only for the reason.
PinnedDir::Kind PinnedDir::openSubdir(const QString &name, bool create, PinnedDir &child, QString &why) const
{
    const QByteArray entry = native(name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        child.fd = ::openat(fd, entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child.fd >= 0)
            return Directory;
        if (errno != ENOENT)
            break;
        if (!create)
            return Missing;
        // Someone else may make it in between: then it is opened like any other.
        if (::mkdirat(fd, entry.constData(), 0777) != 0 && errno != EEXIST) {
            why = QString("cannot create %1: %2").arg(joined(dirPath, name), qt_error_string(errno));
            return Other;
        }
    }
    return kindAt(fd, entry);
}

QStringList PinnedDir::entries() const
{
    QStringList names;
    if (isValid()) {
        for (const QByteArray &name : namesIn(fd))
            names.append(QFile::decodeName(name));
    }
    return names;
}

PinnedDir::Kind PinnedDir::kindOf(const QString &name) const
{
    return isValid() && isEntryName(name) ? kindAt(fd, native(name)) : Missing;
}

qint64 PinnedDir::fileSize(const QString &name) const
{
    struct stat st;
    if (!isValid() || !isEntryName(name)
        || ::fstatat(fd, native(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return qint64(st.st_size);
}

bool PinnedDir::openFile(const QString &name, QFile &file, QIODevice::OpenMode mode, QString &why) const
{
    const QString path = joined(dirPath, name);
    if (!isValid() || !isEntryName(name)) {
        why = path + ": not a file name";
        return false;
    }
    const bool writes = mode & QIODevice::WriteOnly;
    const int access = !writes ? O_RDONLY : (mode & QIODevice::ReadOnly) ? O_RDWR : O_WRONLY;
    const int create = !writes ? 0 : (mode & QIODevice::NewOnly) ? O_CREAT | O_EXCL : O_CREAT;
    // Non-blocking only for the open itself: a FIFO planted at the name would hold it forever.
    const int descriptor = ::openat(fd, native(name).constData(),
                                    access | create | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        why = QString("%1: %2").arg(path, errno == ELOOP ? QString("is a link") : qt_error_string(errno));
        return false;
    }
    struct stat st;
    if (::fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(descriptor);
        why = path + " is not a regular file";
        return false;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    if (file.isOpen())
        file.close();
    file.setFileName(path);
    // The descriptor is open already: what NewOnly asked for has been done.
    QIODevice::OpenMode openMode = mode | QIODevice::Unbuffered;
    openMode.setFlag(QIODevice::NewOnly, false);
    if (!file.open(descriptor, openMode, QFileDevice::AutoCloseHandle)) {
        why = QString("%1: %2").arg(path, file.errorString());
        ::close(descriptor);
        return false;
    }
    return true;
}

bool PinnedDir::removeFile(const QString &name) const
{
    return isValid() && isEntryName(name) && ::unlinkat(fd, native(name).constData(), 0) == 0;
}

bool PinnedDir::removeEmptyDir(const QString &name) const
{
    return isValid() && isEntryName(name) && ::unlinkat(fd, native(name).constData(), AT_REMOVEDIR) == 0;
}

bool PinnedDir::removeTree(const QString &name) const
{
    return isValid() && isEntryName(name) && removeTreeAt(fd, native(name));
}

bool PinnedDir::rename(const QString &from, const PinnedDir &target, const QString &to, QString &why) const
{
    if (!isValid() || !target.isValid() || !isEntryName(from) || !isEntryName(to)) {
        why = "no directory to rename in";
        return false;
    }
    if (::renameat(fd, native(from).constData(), target.fd, native(to).constData()) == 0)
        return true;
    why = QString("cannot rename %1 to %2: %3").arg(joined(dirPath, from), joined(target.dirPath, to), qt_error_string(errno));
    return false;
}

bool PinnedDir::sync(QString &why) const
{
    if (!isValid())
        return false;
    if (::fsync(fd) == 0)
        return true;
    why = qt_error_string(errno);
    return false;
}
