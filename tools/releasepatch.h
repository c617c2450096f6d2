#pragma once

// Patches for publish_release: each turns a file of an earlier release into the file of the
// new one, in the form the agent applies (see download/patchapply.h).

#include <QString>
#include <QtGlobal>

class QIODevice;

// The directory of the output where patches go. Its name ends in a dot, which no path of a
// release may hold (see IsPortableName), so a patch never takes a release file's name.
extern const QString PatchDirName;

struct MadePatch
{
    enum Result { Made, TooLarge, Failed };
    Result result = Failed;
    qint64 size = 0;
    QString sha256;
    QString why; // with Failed
};

// Writes to `out` the patch from the file `sourcePath` to the file `targetPath`, and gives its
// size and SHA-256. Each segment of the target is compressed with the range of the source
// around the segment's own place as its prefix (zstd's patch-from way). Stops with TooLarge
// as soon as the patch reaches `limit` bytes.
MadePatch MakePatch(const QString &sourcePath, const QString &targetPath, QIODevice &out, qint64 limit);
