#include "writeback.h"

#include "platform.h"

#include <QFile>

#if defined(Q_OS_LINUX) && !PORTABLE_BUILD()
#include <fcntl.h>
#endif

namespace {

// Large enough that a request to the disk is worth its system call, small enough that the
// disk starts early.
constexpr quint64 Step = 8 * 1024 * 1024;
constexpr quint64 SmallFile = 1024 * 1024;

void startRange(int fd, quint64 offset, quint64 length)
{
#if defined(Q_OS_LINUX) && !PORTABLE_BUILD()
    if (fd >= 0)
        ::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

} // namespace

void WriteBehind::start(QFile &file, quint64 offset)
{
    fd = file.isOpen() ? file.handle() : -1;
    from = offset;
    upTo = offset;
}

void WriteBehind::wrote(quint64 end)
{
    upTo = end;
    if (upTo >= from + Step) {
        startRange(fd, from, upTo - from);
        from = upTo;
    }
}

void WriteBehind::startAll(QFile &file)
{
    // A small file costs a request to the disk of its own here; its sync starts it together
    // with the others that completed meanwhile. A length of 0 reaches the end of the file.
    if (file.isOpen() && quint64(file.size()) >= SmallFile)
        startRange(file.handle(), 0, 0);
}
