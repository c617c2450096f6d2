#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

class QFile;

// A sync of the volume that holds a file, run on a thread of its own while the caller goes
// on. Where the disk's own cache must be written out as well (a virtual disk, a disk with a
// write cache), the sync before a release is recorded otherwise waits for all of it at once.
class EarlySync
{
public:
    EarlySync() = default;
    ~EarlySync();
    EarlySync(const EarlySync &) = delete;
    EarlySync &operator=(const EarlySync &) = delete;

    // Starts a sync of the volume of the open file `fd`, unless one is under way.
    void start(int fd);

private:
    void run();

    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    int pending = -1; // a handle of the caller's file, for the thread to sync and close
    bool busy = false;
    bool stopping = false;
};

// A release is synced to the disk once, before its record; left to that moment, every byte
// of it is still to be written, and the sync waits for all of them. Starting the write-back
// of a file's bytes as they are written, and a sync of the volume now and then, lets the disk
// work while the network does, and leaves the sync little to wait for. Neither promises
// anything: the release's sync does.
//
// Only where the system starts write-back of a range without waiting for it (Linux); a no-op
// elsewhere.
class WriteBehind
{
public:
    // Bytes are written to `file` from `offset` on.
    void start(QFile &file, quint64 offset);
    // Bytes up to `end` are written and flushed to the system. Once enough have gathered,
    // their write-back starts.
    void wrote(quint64 end);
    // Starts write-back of all of `file` that is not on its way to the disk yet.
    static void startAll(QFile &file);

private:
    int fd = -1;
    quint64 from = 0;
    quint64 upTo = 0;
    // Bytes written, over files, since the last early sync.
    quint64 sinceSync = 0;
    EarlySync early;
};
