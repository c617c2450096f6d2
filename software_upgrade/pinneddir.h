#pragma once

#include "platform.h"

#include <QIODevice>
#include <QString>
#include <QStringList>

class QFile;

// A directory held by handle, reached from a root without following any link below it.
//
// Checking a path and then using it by name leaves a gap: a local process that can write
// below the root may swap a directory for a link in between, and a walk or a write by name
// then goes wherever the link leads. Held by handle, a directory stays the one that was
// opened, and each step down opens one name relative to it, refusing a link at that name.
// So no swap, at any instant, can lead an operation outside the root.
//
// On POSIX systems this is openat/mkdirat/unlinkat/renameat on directory descriptors with
// O_NOFOLLOW and O_DIRECTORY (pinneddir_posix.cpp). Elsewhere, and in a portable build, the
// same operations go by path, with each entry looked at before it is used
// (pinneddir_portable.cpp): that refuses links planted before the step, not those swapped in
// during it.
class PinnedDir
{
public:
    enum Kind { Missing, File, Directory, Link, Other };

    PinnedDir() = default;
    ~PinnedDir();
    PinnedDir(PinnedDir &&other) noexcept;
    PinnedDir &operator=(PinnedDir &&other) noexcept;
    PinnedDir(const PinnedDir &) = delete;
    PinnedDir &operator=(const PinnedDir &) = delete;

    // The root itself, opened by its name: it may be reached through a link, since it is the
    // directory the agent was given. Invalid, with the reason in `why`, when it is no directory.
    static PinnedDir openRoot(const QString &path, QString &why);

    bool isValid() const;
    // The directory's path as it was reached, for messages and for the path-based fallback.
    QString path() const { return dirPath; }

    // One level down: `name` must be a directory, not a link. With `create`, a missing one is
    // made first. Invalid, with the reason in `why`, otherwise; `missing` tells a directory
    // that is simply not there.
    PinnedDir sub(const QString &name, bool create, QString &why, bool *missing = nullptr) const;
    // The same directory under a handle of its own.
    PinnedDir again() const;
    // Several levels down, each as sub(); none gives again().
    PinnedDir walk(const QStringList &names, bool create, QString &why, bool *missing = nullptr) const;

    // The names of every entry here, hidden ones too.
    QStringList entries() const;
    // What `name` is here, a link being a link whatever it leads to.
    Kind kindOf(const QString &name) const;
    // The size of the regular file `name`, or -1.
    qint64 fileSize(const QString &name) const;

    // Opens the file `name` in `file`, never through a link at that name. With
    // QIODevice::WriteOnly or ReadWrite in `mode` a missing file is created; the file is never
    // truncated here. With QIODevice::NewOnly as well, only a file made by this call is
    // opened: whatever else stands at the name, a file someone placed there included, fails.
    bool openFile(const QString &name, QFile &file, QIODevice::OpenMode mode, QString &why) const;

    // Removes the entry `name` unless it is a directory; a link goes as itself.
    bool removeFile(const QString &name) const;
    // Removes the empty directory `name`; never a link.
    bool removeEmptyDir(const QString &name) const;
    // Removes `name` and, if it is a directory, everything below it, hidden and special
    // entries included; a link anywhere goes as itself and is never followed. True when
    // `name` is gone at the end.
    bool removeTree(const QString &name) const;

    // Moves `from` here to `to` in `target`, replacing a file there.
    bool rename(const QString &from, const PinnedDir &target, const QString &to, QString &why) const;

    // Puts this directory's entries on stable storage: the names made, renamed or removed in
    // it. Where directories cannot be synced (Windows), true.
    bool sync(QString &why) const;

private:
    // The half of sub() that differs by platform: opens `name`, already known to be one
    // entry's name, as a directory held by `child`, making it first with `create`. When that
    // fails, what stands at the name instead; or Other, with the reason in `why`, when making
    // it failed.
    Kind openSubdir(const QString &name, bool create, PinnedDir &child, QString &why) const;

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    int fd = -1;
#else
    bool valid = false;
#endif
    QString dirPath;
};
