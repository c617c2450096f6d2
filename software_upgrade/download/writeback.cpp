#include "writeback.h"

#include <QFile>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Large enough that a request to the disk is worth its system call, small enough that the
// disk starts early.
constexpr quint64 Step = 8 * 1024 * 1024;
constexpr quint64 SmallFile = 1024 * 1024;
// Bytes written between two syncs of the volume: a sync costs a journal commit and a flush of
// the disk's cache, so it comes seldom.
constexpr quint64 SyncStep = 64 * 1024 * 1024;

void startRange(int fd, quint64 offset, quint64 length)
{
#ifdef Q_OS_LINUX
    if (fd >= 0)
        ::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

} // namespace

EarlySync::~EarlySync()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
#ifdef Q_OS_LINUX
    if (pending >= 0)
        ::close(pending);
#endif
}

void EarlySync::start(int fd)
{
#ifdef Q_OS_LINUX
    if (fd < 0)
        return;
    std::unique_lock<std::mutex> lock(mutex);
    if (busy || pending >= 0)
        return;
    // The thread's own handle: the caller may close the file before the sync runs.
    pending = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (pending < 0)
        return;
    if (!thread.joinable())
        thread = std::thread(&EarlySync::run, this);
    lock.unlock();
    changed.notify_all();
#else
    Q_UNUSED(fd);
#endif
}

void EarlySync::run()
{
#ifdef Q_OS_LINUX
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || pending >= 0; });
        if (stopping)
            return;
        const int fd = pending;
        pending = -1;
        busy = true;
        lock.unlock();
        ::syncfs(fd);
        ::close(fd);
        lock.lock();
        busy = false;
    }
#endif
}

void WriteBehind::start(QFile &file, quint64 offset)
{
    fd = file.isOpen() ? file.handle() : -1;
    from = offset;
    upTo = offset;
}

void WriteBehind::wrote(quint64 end)
{
    sinceSync += end > upTo ? end - upTo : 0;
    upTo = end;
    if (upTo >= from + Step) {
        startRange(fd, from, upTo - from);
        from = upTo;
    }
    if (sinceSync >= SyncStep) {
        early.start(fd);
        sinceSync = 0;
    }
}

void WriteBehind::startAll(QFile &file)
{
    // A small file costs a request to the disk of its own here, and is cheaper written back
    // with the rest of its release by the sync. A length of 0 reaches the end of the file.
    if (file.isOpen() && quint64(file.size()) >= SmallFile)
        startRange(file.handle(), 0, 0);
}
