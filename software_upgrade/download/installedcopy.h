#pragma once

#include <QString>

class FileJob;
class LocalSources;
class QFile;
class StagedTarget;

// A job's file that an installed release holds already is copied from there into the
// target's staging file, hashed on the way, and takes the target's name once its bytes have
// every digest and the size the job gives: a file without a byte from the network.
class InstalledCopy
{
public:
    // Whether `sources` may hold the job's file: only a release file whose digests the job
    // gives is looked for.
    static bool mayHold(LocalSources &sources, const FileJob &job);
    // Copies the file into `target`'s staging file, opened in `file`, and gives it the target's
    // name. True when it did; otherwise no staging file of no bytes is left behind.
    bool take(LocalSources &sources, const FileJob &job, StagedTarget &target, QFile &file);
    // The installed file the latest copy came from, and its length.
    QString from() const { return origin; }
    qint64 bytes() const { return copied; }

private:
    QString origin;
    qint64 copied = 0;
};
