#include "filesync.h"

#include "pinneddir.h"
#include "platform.h"

#include <QDebug>
#include <QFile>

#include <algorithm>

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
// Only the file's bytes, and what is needed to read them back (its size, its blocks): its
// times may stay behind.
bool syncData(int handle)
{
#if defined(Q_OS_LINUX) && !PORTABLE_BUILD()
    return ::fdatasync(handle) == 0;
#else
    return ::fsync(handle) == 0;
#endif
}

// How many levels below the root a directory lies: "" is the root itself.
int depth(const QString &relative)
{
    return relative.isEmpty() ? 0 : int(relative.count('/')) + 1;
}

// "a/b/c" gives "a/b/c", "a/b", "a" and "": the directory and each one above it, the root
// last.
QStringList withParents(const QString &relative)
{
    QStringList list;
    QString path = relative;
    for (;;) {
        list << path;
        if (path.isEmpty())
            return list;
        const int slash = path.lastIndexOf('/');
        path = slash < 0 ? QString() : path.left(slash);
    }
}
#endif

} // namespace

FileSync::~FileSync()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    // Files not synced yet need no sync now: nothing will record them.
    for (const Pending &pending : queue)
        discard(pending.handle);
}

int FileSync::duplicate(const QFile &file)
{
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    return file.isOpen() && file.handle() >= 0 ? ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0) : -1;
#else
    Q_UNUSED(file);
    return -1;
#endif
}

void FileSync::discard(int handle)
{
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    if (handle >= 0)
        ::close(handle);
#else
    Q_UNUSED(handle);
#endif
}

void FileSync::add(int handle, const QString &root, const QStringList &dirs, const QString &name)
{
    std::unique_lock<std::mutex> lock(mutex);
    directories[root].insert(dirs.join('/'));
    if (handle < 0)
        return;
    queue.push_back(Pending{handle, (QStringList{root} + dirs + QStringList{name}).join('/')});
    if (!thread.joinable())
        thread = std::thread(&FileSync::run, this);
    lock.unlock();
    wake.notify_all();
}

void FileSync::run()
{
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping)
            return;
        // Every file that completed while the last ones were synced, together.
        std::vector<Pending> batch;
        batch.swap(queue);
        busy = true;
        lock.unlock();
#if defined(Q_OS_LINUX) && !PORTABLE_BUILD()
        // Their write-back starts at once, so that the disk has them all to write while the
        // first one is waited for.
        for (const Pending &pending : batch)
            ::sync_file_range(pending.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        bool allSynced = true;
        for (const Pending &pending : batch) {
            if (!syncData(pending.handle)) {
                qDebug().noquote() << "cannot sync" << pending.path + ":" << qt_error_string(errno);
                allSynced = false;
            }
            discard(pending.handle);
        }
        lock.lock();
        busy = false;
        failed = failed || !allSynced;
        if (queue.empty())
            drained.notify_all();
    }
#endif
}

bool FileSync::finish()
{
    std::unique_lock<std::mutex> lock(mutex);
    drained.wait(lock, [this] { return queue.empty() && !busy; });
    bool synced = !failed;
    failed = false;
    const QMap<QString, QSet<QString>> received = std::move(directories);
    directories.clear();
    lock.unlock();

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    for (auto it = received.cbegin(); it != received.cend(); ++it) {
        QString why;
        const PinnedDir root = PinnedDir::openRoot(it.key(), why);
        if (!root.isValid()) {
            qDebug().noquote() << "cannot sync" << it.key() + ":" << why;
            synced = false;
            continue;
        }
        QSet<QString> all;
        for (const QString &relative : it.value()) {
            for (const QString &directory : withParents(relative))
                all.insert(directory);
        }
        // The deepest first: a directory's own entry in its parent is synced after it.
        QStringList ordered(all.cbegin(), all.cend());
        std::sort(ordered.begin(), ordered.end(), [](const QString &a, const QString &b) {
            return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
        });
        for (const QString &relative : std::as_const(ordered)) {
            bool missing = false;
            const PinnedDir directory = relative.isEmpty() ? root.again()
                                                           : root.walk(relative.split('/'), false, why, &missing);
            // A directory removed since holds no file of a release about to be recorded.
            if (!directory.isValid() && missing)
                continue;
            if (!directory.isValid() || !directory.sync(why)) {
                qDebug().noquote() << "cannot sync" << (relative.isEmpty() ? it.key() : it.key() + '/' + relative) + ":"
                                   << why;
                synced = false;
            }
        }
    }
#else
    Q_UNUSED(received);
#endif
    return synced;
}
