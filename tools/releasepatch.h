#pragma once

// Patches for publish_release: each turns a file of an earlier release into the file of the
// new one, in the form the agent applies (see download/patchapply.h).

#include "download/filedigests.h"

#include <QString>
#include <QtGlobal>

class QIODevice;

// The directory of the output where patches go. Its name ends in a dot, which no path of a
// release may hold (see IsPortableName), so a patch never takes a release file's name.
extern const QString PatchDirName;

struct MadePatch
{
    // SourceUnreadable: the source ended before its size, or could not be read; a patch from
    // it is not to be had, and nothing else is wrong.
    enum Result { Made, TooLarge, SourceUnreadable, Failed };
    Result result = Failed;
    qint64 size = 0;
    QString sha256;
    // With Made: the size and digests of the very bytes of the source and of the target that
    // the patch was made from, read once, as they were read.
    FileIdentity source;
    QString targetSha256;
    QString why; // with SourceUnreadable and Failed
};

// Writes to `out` the patch from the first `sourceSize` bytes of `source` to the first
// `targetSize` bytes of `target`, and gives its size and SHA-256. No more than those sizes is
// ever read, whatever the devices hold. Each segment of the target is compressed with the
// range of the source around the segment's own place as its prefix (zstd's patch-from way).
// Both are read from their start, in order, through a window of the source that slides with
// the segments: what is held at once is bounded by the span of one segment and its
// reference, not by the files' sizes, and no byte is read twice. Stops with TooLarge as soon
// as the patch reaches `limit` bytes.
MadePatch MakePatch(QIODevice &source, qint64 sourceSize, QIODevice &target, qint64 targetSize, QIODevice &out,
                    qint64 limit);
