#include "releasepatch.h"

#include "download/patchapply.h"

#include <QByteArray>
#include <QIODevice>
#include <QtEndian>

#include <memory>

#include <zstd.h>

const QString PatchDirName = QStringLiteral("patches.");

namespace {

// Above this level a segment's patch takes several times as long and is hardly smaller: the
// bytes that matter are those of the reference it finds, which the long-distance matcher
// finds at every level.
constexpr int Level = 9;

// What the tail of the source is read in, once no segment refers to it any more.
constexpr qint64 TailBlockBytes = 1024 * 1024;

struct FreeCCtx
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// The smallest n with 2^n >= bytes, and at least zstd's least window.
int WindowLogFor(qint64 bytes)
{
    int log = 10;
    while ((qint64(1) << log) < bytes)
        ++log;
    return log;
}

// Appends the next `length` bytes of `device` to `buffer` and feeds them to `digests`. False
// when the device ends or fails first.
bool ReadOn(QIODevice &device, qint64 length, QByteArray &buffer, FileDigests &digests)
{
    const int start = buffer.size();
    buffer.resize(start + int(length));
    qint64 done = 0;
    while (done < length) {
        const qint64 got = device.read(buffer.data() + start + done, length - done);
        if (got <= 0) {
            buffer.resize(start + int(done));
            return false;
        }
        done += got;
    }
    digests.add(QByteArray::fromRawData(buffer.constData() + start, int(length)));
    return true;
}

QString EndedEarly(const QIODevice &device, qint64 size)
{
    const QString error = device.errorString();
    return QString("it ended before its %1 bytes").arg(size)
           + (error.isEmpty() || error == "Unknown error" ? QString() : ": " + error);
}

} // namespace

MadePatch MakePatch(QIODevice &source, qint64 sourceSize, QIODevice &target, qint64 targetSize, QIODevice &out,
                    qint64 limit)
{
    MadePatch made;
    if (!source.seek(0)) {
        made.result = MadePatch::SourceUnreadable;
        made.why = source.errorString();
        return made;
    }
    if (!target.seek(0)) {
        made.why = "cannot read the file: " + target.errorString();
        return made;
    }
    const std::unique_ptr<ZSTD_CCtx, FreeCCtx> encoder(ZSTD_createCCtx());
    if (!encoder) {
        made.why = "cannot make an encoder";
        return made;
    }
    FileDigests sourceDigests(true);
    FileDigests targetDigests(true);
    FileDigests patchDigests(true);
    // The source's bytes from `windowStart` on, as far as they have been read.
    QByteArray window;
    qint64 windowStart = 0;
    QByteArray segment;
    QByteArray frame;
    for (qint64 start = 0; start < targetSize; start += PatchFormat::SegmentBytes) {
        const qint64 length = qMin(PatchFormat::SegmentBytes, targetSize - start);
        // The source around the segment's place, of a fixed span where the source is long
        // enough, moved inwards at its ends. Both ends only ever move forwards.
        const qint64 span = length + 2 * PatchFormat::ReferenceMargin;
        const qint64 refStart = qBound<qint64>(0, start - PatchFormat::ReferenceMargin,
                                               qMax<qint64>(0, sourceSize - span));
        const qint64 refLength = qMin(span, sourceSize - refStart);
        const qint64 windowEnd = windowStart + window.size();
        if (windowEnd < refStart + refLength
            && !ReadOn(source, refStart + refLength - windowEnd, window, sourceDigests)) {
            made.result = MadePatch::SourceUnreadable;
            made.why = EndedEarly(source, sourceSize);
            return made;
        }
        window.remove(0, int(refStart - windowStart));
        windowStart = refStart;

        segment.clear();
        if (!ReadOn(target, length, segment, targetDigests)) {
            made.why = "cannot read the file: " + EndedEarly(target, targetSize);
            return made;
        }
        ZSTD_CCtx_reset(encoder.get(), ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_compressionLevel, Level);
        // The window reaches from the segment's end back to the start of its reference.
        ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, WindowLogFor(refLength + length));
        ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_refPrefix(encoder.get(), refLength > 0 ? window.constData() : nullptr, size_t(refLength));
        frame.resize(int(ZSTD_compressBound(size_t(length))));
        const size_t frameSize = ZSTD_compress2(encoder.get(), frame.data(), size_t(frame.size()),
                                                segment.constData(), size_t(length));
        if (ZSTD_isError(frameSize)) {
            made.why = QString("cannot compress: ") + ZSTD_getErrorName(frameSize);
            return made;
        }
        uchar header[PatchFormat::SegmentHeaderBytes];
        qToLittleEndian<quint32>(PatchFormat::SegmentMagic, header);
        qToLittleEndian<quint32>(16, header + 4);
        qToLittleEndian<quint64>(quint64(refStart), header + 8);
        qToLittleEndian<quint64>(quint64(refLength), header + 16);
        const QByteArray bytes = QByteArray(reinterpret_cast<const char *>(header), sizeof header)
                                 + QByteArray::fromRawData(frame.constData(), int(frameSize));
        made.size += bytes.size();
        if (made.size >= limit) {
            made.result = MadePatch::TooLarge;
            return made;
        }
        if (out.write(bytes) != bytes.size()) {
            made.why = "cannot write the patch: " + out.errorString();
            return made;
        }
        patchDigests.add(bytes);
    }
    // The rest of the source, which no segment refers to, is read for its digests alone: the
    // patch names its source by them.
    for (qint64 read = windowStart + window.size(); read < sourceSize;) {
        window.clear();
        const qint64 length = qMin(TailBlockBytes, sourceSize - read);
        if (!ReadOn(source, length, window, sourceDigests)) {
            made.result = MadePatch::SourceUnreadable;
            made.why = EndedEarly(source, sourceSize);
            return made;
        }
        read += length;
    }
    made.result = MadePatch::Made;
    made.sha256 = patchDigests.sha256Hex();
    made.source = FileIdentity{sourceSize, sourceDigests.md5Hex(), sourceDigests.sha256Hex()};
    made.targetSha256 = targetDigests.sha256Hex();
    return made;
}
