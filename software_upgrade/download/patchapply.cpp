#include "patchapply.h"

#include "filedigests.h"
#include "platform.h"

#include <QFile>
#include <QtEndian>

#include <cstring>
#include <memory>

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
#include <cerrno>
#include <unistd.h>
#endif

#include <zstd.h>

namespace {

// The patch is read, and the result written, in blocks of this size.
constexpr qint64 Block = 1024 * 1024;
// The longest a zstd frame's header can be: its magic and 14 bytes.
constexpr qint64 FrameHeaderMax = 18;

PatchOutcome Fail(PatchOutcome::Result result, const QString &reason)
{
    return PatchOutcome{result, reason};
}

// The patch's bytes as the decoder takes them: at most a block and a header ahead of it.
class PatchReader
{
public:
    explicit PatchReader(QFile &file) : file(file) {}

    // Makes at least `bytes` available unless the patch ends first; returns what is available.
    qint64 fill(qint64 bytes)
    {
        if (available() >= bytes)
            return available();
        // The consumed bytes are dropped before more is read, so the buffer does not grow with the
        // patch. This moves what is left: a pointer from data() does not survive a call that gets
        // here. With 10 bytes left and 24 wanted, the read asks for a whole block, not 14, and up
        // to 1048586 bytes are then available.
        buffer.remove(0, pos);
        pos = 0;
        while (buffer.size() < bytes) {
            const QByteArray more = file.read(qMax(bytes - buffer.size(), Block));
            if (more.isEmpty())
                break;
            buffer += more;
        }
        return available();
    }
    qint64 available() const { return buffer.size() - pos; }
    const char *data() const { return buffer.constData() + pos; }
    void consume(qint64 bytes) { pos += int(bytes); }

private:
    QFile &file;
    QByteArray buffer;
    int pos = 0;
};

// The source as it should be before anything is decoded: open, and of the size it should have.
PatchOutcome CheckSource(QFile &source, qint64 sourceSize)
{
    if (!source.isOpen())
        return Fail(PatchOutcome::NoSource, "the source cannot be read");
    if (source.size() != sourceSize) {
        return Fail(PatchOutcome::NoSource,
                    QString("the source has %1 bytes, not %2").arg(source.size()).arg(sourceSize));
    }
    return PatchOutcome{};
}

// The size and SHA-256 of the patch as it is on disk, compared with what it should have.
PatchOutcome VerifyPatch(QFile &patchFile, const FileIdentity &patch)
{
    if (!patchFile.isOpen() || !patchFile.seek(0))
        return Fail(PatchOutcome::PatchUnverified, "cannot read the patch: " + patchFile.errorString());
    if (patch.size >= 0 && patchFile.size() != patch.size) {
        return Fail(PatchOutcome::PatchUnverified,
                    QString("the patch has %1 bytes, not %2").arg(patchFile.size()).arg(patch.size));
    }
    if (patch.sha256.isEmpty())
        return PatchOutcome{};
    FileDigests digests(true);
    QByteArray block;
    while (!(block = patchFile.read(Block)).isEmpty())
        digests.add(block);
    if (patchFile.error() != QFileDevice::NoError)
        return Fail(PatchOutcome::PatchUnverified, "cannot read the patch: " + patchFile.errorString());
    if (!SameDigest(digests.sha256Hex(), patch.sha256)) {
        return Fail(PatchOutcome::PatchUnverified,
                    QString("the patch's SHA-256 is %1, not %2").arg(digests.sha256Hex(), patch.sha256));
    }
    patchFile.seek(0);
    return PatchOutcome{};
}

// One read of at most `size` bytes at `offset` into `into`: what it got, 0 where the file
// ends, -1 when it cannot be read. Without pread the file's position is where ReadAt put it.
qint64 ReadOnce(QFile &file, quint64 offset, char *into, qint64 size)
{
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    for (;;) {
        const ssize_t got = ::pread(file.handle(), into, size_t(size), off_t(offset));
        if (got >= 0 || errno != EINTR)
            return qint64(got);
    }
#else
    Q_UNUSED(offset);
    return file.read(into, size);
#endif
}

// Reads up to `size` bytes of `file` at `offset` into `into`, without moving the file's
// position where the platform can; fewer only where the file ends. -1 when it cannot be read.
qint64 ReadAt(QFile &file, quint64 offset, char *into, qint64 size)
{
#if !defined(Q_OS_UNIX) || PORTABLE_BUILD()
    if (!file.seek(qint64(offset)))
        return -1;
#endif
    qint64 done = 0;
    while (done < size) {
        const qint64 got = ReadOnce(file, offset + quint64(done), into + done, size - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// The range of the source that a segment refers to, in memory. Read, never mapped: a source
// that a local process truncates while the patch is applied would otherwise end the agent with
// SIGBUS at the first page of the range it touched. Its bytes are a copy, so a source changed
// meanwhile only makes a result that fails its digests. One buffer serves every segment, and
// the part of a range that the one before held already is kept rather than read again: the
// publisher's ranges overlap by two thirds.
class SourceRange
{
public:
    explicit SourceRange(QFile &file) : file(file) {}

    // Holds the `length` bytes at `offset`; false, with the reason, when the source does not
    // hold them (any more).
    bool load(quint64 offset, quint64 length, QString &why)
    {
        quint64 kept = 0;
        if (held > 0 && offset >= start && offset < start + held) {
            kept = qMin(start + held - offset, length);
            if (offset > start)
                std::memmove(bytes.data(), bytes.constData() + (offset - start), size_t(kept));
        }
        held = 0;
        if (quint64(bytes.size()) < length)
            bytes.resize(int(length));
        const qint64 rest = qint64(length - kept);
        const qint64 got = rest > 0 ? ReadAt(file, offset + kept, bytes.data() + kept, rest) : 0;
        if (got < 0) {
            why = "cannot read the source: " + file.errorString();
            return false;
        }
        if (got < rest) {
            why = QString("the source ends at %1 bytes, within the range it is patched from")
                      .arg(offset + kept + quint64(got));
            return false;
        }
        start = offset;
        held = length;
        return true;
    }
    const char *data() const { return held > 0 ? bytes.constData() : nullptr; }

private:
    QFile &file;
    QByteArray bytes;
    quint64 start = 0;
    quint64 held = 0;
};

// write() may take fewer bytes than offered, so the rest is offered again. A result of 0 counts as
// failure like -1, or the loop might not end.
bool WriteAll(QFile &out, const char *data, qint64 size)
{
    qint64 written = 0;
    while (written < size) {
        const qint64 step = out.write(data + written, size - written);
        if (step <= 0)
            return false;
        written += step;
    }
    return true;
}

struct FreeDCtx
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};
using Decoder = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

// A frame whose window is beyond the bound is refused before the decoder sizes anything for it.
Decoder MakeDecoder()
{
    Decoder decoder(ZSTD_createDCtx());
    if (decoder)
        ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, PatchFormat::WindowLogMax);
    return decoder;
}

// What the steps of one patch share from its first segment to its last. The buffers are made
// once here and serve every segment.
struct Application
{
    Application(QFile &source, qint64 sourceSize, QFile &patchFile, QFile &out, const FileIdentity &result,
                qint64 unsizedLimit, ZSTD_DCtx *decoder)
        : sourceSize(sourceSize),
          unsizedLimit(unsizedLimit),
          result(result),
          out(out),
          decoder(decoder),
          reader(patchFile),
          reference(source),
          digests(!result.sha256.isEmpty())
    {}

    const qint64 sourceSize;
    const qint64 unsizedLimit;
    const FileIdentity &result;
    QFile &out;
    ZSTD_DCtx *const decoder;
    PatchReader reader;
    SourceRange reference;
    QByteArray outBlock{int(Block), Qt::Uninitialized};
    FileDigests digests;
    qint64 made = 0;
};

// One segment as its header and its frame's header give it.
struct Segment
{
    int index = 0;
    quint64 offset = 0; // the source range the frame refers to
    quint64 length = 0;
    quint64 content = 0; // what the frame says it makes
};

// The segment's header: its magic, and a source range within the source and the bound.
PatchOutcome ReadSegmentHeader(Application &run, Segment &segment)
{
    if (run.reader.fill(PatchFormat::SegmentHeaderBytes) < PatchFormat::SegmentHeaderBytes)
        return Fail(PatchOutcome::DecompressionError,
                    QString("the patch ends in segment %1's header").arg(segment.index));
    const auto *header = reinterpret_cast<const uchar *>(run.reader.data());
    const quint32 magic = qFromLittleEndian<quint32>(header);
    const quint32 payload = qFromLittleEndian<quint32>(header + 4);
    segment.offset = qFromLittleEndian<quint64>(header + 8);
    segment.length = qFromLittleEndian<quint64>(header + 16);
    if (magic != PatchFormat::SegmentMagic || payload != 16)
        return Fail(PatchOutcome::DecompressionError, QString("segment %1 has no segment header").arg(segment.index));
    const quint64 sourceSize = quint64(run.sourceSize);
    if (segment.offset > sourceSize || segment.length > sourceSize - segment.offset) {
        return Fail(PatchOutcome::DecompressionError,
                    QString("segment %1 refers to %2 bytes at %3, beyond the source's %4")
                        .arg(segment.index)
                        .arg(segment.length)
                        .arg(segment.offset)
                        .arg(run.sourceSize));
    }
    if (segment.length > quint64(PatchFormat::MaxReferenceBytes)) {
        return Fail(PatchOutcome::DecompressionError, QString("segment %1 refers to %2 bytes of the source, beyond "
                                                              "the bound of %3")
                                                          .arg(segment.index)
                                                          .arg(segment.length)
                                                          .arg(PatchFormat::MaxReferenceBytes));
    }
    run.reader.consume(PatchFormat::SegmentHeaderBytes);
    return PatchOutcome{};
}

// The frame must say how much it makes, and that must fit both the bound and the file.
PatchOutcome ReadFrameSize(Application &run, Segment &segment)
{
    run.reader.fill(FrameHeaderMax);
    segment.content = ZSTD_getFrameContentSize(run.reader.data(), size_t(run.reader.available()));
    if (segment.content == ZSTD_CONTENTSIZE_ERROR || segment.content == ZSTD_CONTENTSIZE_UNKNOWN)
        return Fail(PatchOutcome::DecompressionError,
                    QString("segment %1 has no frame of known size").arg(segment.index));
    if (segment.content > quint64(PatchFormat::MaxSegmentBytes)) {
        return Fail(PatchOutcome::DecompressionError, QString("segment %1 makes %2 bytes, beyond the bound of %3")
                                                          .arg(segment.index)
                                                          .arg(segment.content)
                                                          .arg(PatchFormat::MaxSegmentBytes));
    }
    const quint64 total = quint64(run.made) + segment.content;
    if (run.result.size >= 0 && total > quint64(run.result.size)) {
        return Fail(PatchOutcome::ResultUnverified,
                    QString("the patch makes more than the file's %1 bytes").arg(run.result.size));
    }
    // Without a size a patch of a few bytes could still fill the disk: it is held to the
    // bound the file's own download would have.
    if (run.result.size < 0 && run.unsizedLimit >= 0 && total > quint64(run.unsizedLimit)) {
        return Fail(PatchOutcome::ResultUnverified,
                    QString("the patch makes more than the bound of %1 bytes").arg(run.unsizedLimit));
    }
    return PatchOutcome{};
}

// The segment's source range, read in and made the prefix the frame is decoded against.
PatchOutcome ReferToSource(Application &run, const Segment &segment)
{
    QString unread;
    if (!run.reference.load(segment.offset, segment.length, unread))
        return Fail(PatchOutcome::NoSource, QString("segment %1: %2").arg(segment.index).arg(unread));
    ZSTD_DCtx_reset(run.decoder, ZSTD_reset_session_only);
    const size_t referenced = ZSTD_DCtx_refPrefix(run.decoder, run.reference.data(), size_t(segment.length));
    if (ZSTD_isError(referenced))
        return Fail(PatchOutcome::DecompressionError, ZSTD_getErrorName(referenced));
    return PatchOutcome{};
}

// The first `bytes` of the output block, written to the result and counted into its digests.
bool KeepDecoded(Application &run, qint64 bytes)
{
    if (!WriteAll(run.out, run.outBlock.constData(), bytes))
        return false;
    run.digests.add(QByteArray::fromRawData(run.outBlock.constData(), int(bytes)));
    run.made += bytes;
    return true;
}

// The segment's frame, decoded block by block into the result; never more than it declared.
PatchOutcome DecodeFrame(Application &run, const Segment &segment)
{
    PatchReader &reader = run.reader;
    quint64 frameMade = 0;
    for (;;) {
        if (reader.available() == 0)
            reader.fill(Block);
        ZSTD_inBuffer input{reader.data(), size_t(reader.available()), 0};
        ZSTD_outBuffer output{run.outBlock.data(), size_t(run.outBlock.size()), 0};
        const size_t left = ZSTD_decompressStream(run.decoder, &output, &input);
        reader.consume(qint64(input.pos));
        if (ZSTD_isError(left)) {
            return Fail(PatchOutcome::DecompressionError,
                        QString("segment %1: %2").arg(segment.index).arg(ZSTD_getErrorName(left)));
        }
        frameMade += output.pos;
        if (frameMade > segment.content)
            return Fail(PatchOutcome::DecompressionError,
                        QString("segment %1 makes more than it says").arg(segment.index));
        if (output.pos > 0 && !KeepDecoded(run, qint64(output.pos)))
            return Fail(PatchOutcome::NoRoom, "cannot write the result: " + run.out.errorString());
        if (left == 0)
            return PatchOutcome{};
        // No progress and nothing more to read: the frame is cut off.
        if (input.pos == 0 && output.pos == 0) {
            const qint64 had = reader.available();
            if (reader.fill(had + 1) == had)
                return Fail(PatchOutcome::DecompressionError,
                            QString("the patch ends in segment %1").arg(segment.index));
        }
    }
}

// One segment: its header, its frame's size, its source range, then its frame.
PatchOutcome ApplySegment(Application &run, int index)
{
    Segment segment;
    segment.index = index;
    PatchOutcome outcome = ReadSegmentHeader(run, segment);
    if (outcome.applied())
        outcome = ReadFrameSize(run, segment);
    if (outcome.applied())
        outcome = ReferToSource(run, segment);
    if (outcome.applied())
        outcome = DecodeFrame(run, segment);
    return outcome;
}

// The result once every segment is in it: all of it written, of its length, with its digests.
PatchOutcome CheckResult(Application &run)
{
    const FileIdentity &result = run.result;
    if (!run.out.flush())
        return Fail(PatchOutcome::NoRoom, "cannot write the result: " + run.out.errorString());
    if (result.size >= 0 && run.made != result.size)
        return Fail(PatchOutcome::ResultUnverified,
                    QString("the patch makes %1 bytes, not %2").arg(run.made).arg(result.size));
    if (!result.md5.isEmpty() && !SameDigest(run.digests.md5Hex(), result.md5))
        return Fail(PatchOutcome::ResultUnverified,
                    QString("the result's digest is %1, not %2").arg(run.digests.md5Hex(), result.md5));
    if (!result.sha256.isEmpty() && !SameDigest(run.digests.sha256Hex(), result.sha256)) {
        return Fail(PatchOutcome::ResultUnverified,
                    QString("the result's SHA-256 is %1, not %2").arg(run.digests.sha256Hex(), result.sha256));
    }
    return PatchOutcome{};
}

} // namespace

QString PatchOutcome::word() const
{
    switch (result) {
    case Applied: return "applied";
    case NoSource: return "no_source";
    case PatchUnverified: return "patch_unverified";
    case ResultUnverified: return "result_unverified";
    case DecompressionError: return "decompression_error";
    case NoRoom: return "no_room";
    }
    return QString();
}

PatchOutcome ApplyPatch(QFile &source, qint64 sourceSize, QFile &patchFile, const FileIdentity &patch, QFile &out,
                        const FileIdentity &result, qint64 unsizedLimit)
{
    PatchOutcome outcome = CheckSource(source, sourceSize);
    if (outcome.applied())
        outcome = VerifyPatch(patchFile, patch);
    if (!outcome.applied())
        return outcome;
    const Decoder decoder = MakeDecoder();
    if (!decoder)
        return Fail(PatchOutcome::NoRoom, "cannot make a decoder");

    Application run(source, sourceSize, patchFile, out, result, unsizedLimit, decoder.get());
    for (int segment = 0; outcome.applied() && run.reader.fill(1) > 0; ++segment)
        outcome = ApplySegment(run, segment);
    return outcome.applied() ? CheckResult(run) : outcome;
}
