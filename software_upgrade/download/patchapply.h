#pragma once

#include "filedigests.h"

#include <QString>
#include <QtGlobal>

class QFile;

// A patch turns one earlier version of a file (its source) into the file. It is a series of
// segments, each of them two zstd frames:
//  - a skippable frame with the magic SegmentMagic and a 16-byte payload: the offset and the
//    length in the source (little-endian, 64 bits each) of the range the next frame refers to;
//  - a zstd frame compressed with that range of the source as its prefix, which declares its
//    content size.
// The file is the segments' contents one after the other. A segment makes at most
// MaxSegmentBytes and refers to at most MaxReferenceBytes of the source, so that what applying
// a patch holds is bounded by those, whatever the file's size: the source range in use is read
// into one buffer, and the result is written as it comes.
namespace PatchFormat {
// One of the sixteen magics zstd reserves for skippable frames.
constexpr quint32 SegmentMagic = 0x184D2A5A;
constexpr int SegmentHeaderBytes = 8 + 16;
// What the publisher puts into one segment, and how far around the segment's own place in the
// file the source range reaches, on either side: content that moved by less is found.
constexpr qint64 SegmentBytes = 8 * 1024 * 1024;
constexpr qint64 ReferenceMargin = 8 * 1024 * 1024;
// What the agent accepts: a larger segment would make the decoder hold more; a window beyond
// this is refused before anything is allocated for it.
constexpr qint64 MaxSegmentBytes = 16 * 1024 * 1024;
constexpr int WindowLogMax = 27;
// The publisher's margins around the largest segment accepted: a segment that refers to more
// of the source is refused before any of it is read.
constexpr qint64 MaxReferenceBytes = MaxSegmentBytes + 2 * ReferenceMargin;
} // namespace PatchFormat

// Why a patch did not give the file; Applied when it did.
struct PatchOutcome
{
    enum Result {
        Applied,
        NoSource,           // the source is missing, unreadable, not the size it should be, or
                            // shrinks while it is read
        PatchUnverified,    // the patch is not the size, or has not the SHA-256, it should have
        ResultUnverified,   // the bytes made are not the file: length or digest
        DecompressionError, // the patch is not one (broken, truncated, out of its bounds)
        NoRoom,             // the result could not be written
    };
    Result result = Applied;
    QString reason;

    bool applied() const { return result == Applied; }
    // A short word for the result, for log lines.
    QString word() const;
};

// Applies the patch in `patchFile` (open for reading), which must have `patch`'s size and
// SHA-256 (checked first), to `source` (open for reading), which must have `sourceSize` bytes,
// writing the result to `out` (open for writing, empty). The result must have `result`'s size
// and each digest it gives; where `result` gives no size, the patch may make at most
// `unsizedLimit` bytes (none when negative), the bound a download of the file would have. Nothing
// but `out` is written; on failure it holds bytes that are not the file. The source is read, never mapped: one that another process shrinks or rewrites
// meanwhile fails the patch (NoSource, or ResultUnverified), and costs nothing else.
PatchOutcome ApplyPatch(QFile &source, qint64 sourceSize, QFile &patchFile, const FileIdentity &patch, QFile &out,
                        const FileIdentity &result, qint64 unsizedLimit);
