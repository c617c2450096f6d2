#include "atomicreplace.h"

#include "platform.h"

#include <QFile>

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include "pathrules.h"

#include <QFileInfo>
#include <QSaveFile>

#include <filesystem>
#include <system_error>
#endif

namespace {

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
// Writes `text` over a file of `oldSize` bytes, cutting off what is left of the old text.
bool writeAll(int fd, const QByteArray &text, qint64 oldSize)
{
    qint64 done = 0;
    while (done < text.size()) {
        const ssize_t step = ::pwrite(fd, text.constData() + done, size_t(text.size() - done), off_t(done));
        if (step <= 0)
            return false;
        done += step;
    }
    return oldSize <= text.size() || ::ftruncate(fd, off_t(text.size())) == 0;
}

// Swaps the two names; false where the system or the file system cannot.
bool exchange(const QByteArray &from, const QByteArray &to)
{
#if defined(Q_OS_LINUX) && !PORTABLE_BUILD() && defined(RENAME_EXCHANGE)
    return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0;
#else
    Q_UNUSED(from);
    Q_UNUSED(to);
    return false;
#endif
}

// Writes the text over the file an earlier save left at `spare`, and swaps it in. Only a
// plain file with no other name is written over: a link, or a hard link to a file elsewhere
// planted there, is never written through.
bool reuseSpare(const QByteArray &spare, const QByteArray &target, const QByteArray &text)
{
    const int fd = ::open(spare.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status;
    const bool written = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1
                         && writeAll(fd, text, qint64(status.st_size));
    return ::close(fd) == 0 && written && exchange(spare, target);
}
#endif

// The text at `temporary`, made anew: never opened through whatever stood under that name.
bool writeNew(const QString &temporary, const QByteArray &text)
{
    QFile::remove(temporary);
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

} // namespace

bool ReplaceFileAtomically(const QString &path, const QByteArray &text, SpareFile keep)
{
    // One name for the new text: only one agent works on an install directory, and a file
    // left there by a kill is written over, or replaced, by the next save.
    const QString temporary = path + ".new";
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    const QByteArray spare = QFile::encodeName(temporary);
    const QByteArray target = QFile::encodeName(path);
    if (keep == SpareFile::Kept && reuseSpare(spare, target, text))
        return true;
    if (writeNew(temporary, text)
        && ((keep == SpareFile::Kept && exchange(spare, target)) || std::rename(spare.constData(), target.constData()) == 0))
        return true;
    QFile::remove(temporary);
    return false;
#else
    if (keep == SpareFile::None) {
        // Renamed over the file, a link there included, as the system's rename does.
        std::error_code error;
        if (writeNew(temporary, text)) {
            std::filesystem::rename(std::filesystem::u8path(temporary.toStdString()),
                                    std::filesystem::u8path(path.toStdString()), error);
            if (!error)
                return true;
        }
        QFile::remove(temporary);
        return false;
    }
    // Elsewhere the portable way to replace a file whole; it also syncs. It saves to whatever a
    // link at `path` leads to, so a link there goes first and the save makes a file of its own.
    // Looked at by path: a link planted between the look and the save is still followed.
    if (IsLink(QFileInfo(path)) && !QFile::remove(path))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text);
    return file.commit();
#endif
}

void RemoveReplacedFile(const QString &path)
{
    QFile::remove(path);
    QFile::remove(path + ".new");
}
