#pragma once

#include <QtGlobal>

class QFile;

// Each file of a release is synced to the disk once it is complete (FileSync); left to that
// moment, every byte of it is still to be written, and the sync waits for all of them.
// Starting the write-back of a file's bytes as they are written lets the disk work while the
// network does, and leaves the sync little to wait for. It promises nothing: the sync does.
// Only the agent's own files are written back here, never the rest of the volume.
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
};
