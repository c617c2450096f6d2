#include "releasepatch.h"

#include "download/filedigests.h"
#include "download/patchapply.h"

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <memory>

#include <zstd.h>

const QString PatchDirName = QStringLiteral("patches.");

namespace {

// Above this level a segment's patch takes several times as long and is hardly smaller: the
// bytes that matter are those of the reference it finds, which the long-distance matcher
// finds at every level.
constexpr int Level = 9;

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

// The whole file mapped; null for an empty one, which needs no bytes.
const uchar *MapWhole(QFile &file, QString &why)
{
    if (!file.open(QIODevice::ReadOnly)) {
        why = file.fileName() + ": " + file.errorString();
        return nullptr;
    }
    if (file.size() == 0)
        return nullptr;
    const uchar *bytes = file.map(0, file.size());
    if (!bytes)
        why = file.fileName() + ": " + file.errorString();
    return bytes;
}

} // namespace

MadePatch MakePatch(const QString &sourcePath, const QString &targetPath, QIODevice &out, qint64 limit)
{
    MadePatch made;
    QFile source(sourcePath);
    QFile target(targetPath);
    const uchar *from = MapWhole(source, made.why);
    if (!made.why.isEmpty())
        return made;
    const uchar *to = MapWhole(target, made.why);
    if (!made.why.isEmpty())
        return made;
    const qint64 sourceSize = source.size();
    const qint64 targetSize = target.size();

    const std::unique_ptr<ZSTD_CCtx, FreeCCtx> encoder(ZSTD_createCCtx());
    if (!encoder) {
        made.why = "cannot make an encoder";
        return made;
    }
    FileDigests digests(true);
    QByteArray frame;
    for (qint64 start = 0; start < targetSize; start += PatchFormat::SegmentBytes) {
        const qint64 length = qMin(PatchFormat::SegmentBytes, targetSize - start);
        // The source around the segment's place, of a fixed span where the source is long
        // enough, moved inwards at its ends.
        const qint64 span = length + 2 * PatchFormat::ReferenceMargin;
        const qint64 refStart = qBound<qint64>(0, start - PatchFormat::ReferenceMargin,
                                               qMax<qint64>(0, sourceSize - span));
        const qint64 refLength = qMin(span, sourceSize - refStart);

        ZSTD_CCtx_reset(encoder.get(), ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_compressionLevel, Level);
        // The window reaches from the segment's end back to the start of its reference.
        ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, WindowLogFor(refLength + length));
        ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_refPrefix(encoder.get(), refLength > 0 ? from + refStart : nullptr, size_t(refLength));
        frame.resize(int(ZSTD_compressBound(size_t(length))));
        const size_t frameSize = ZSTD_compress2(encoder.get(), frame.data(), size_t(frame.size()), to + start,
                                                size_t(length));
        if (ZSTD_isError(frameSize)) {
            made.why = QString("cannot compress: ") + ZSTD_getErrorName(frameSize);
            return made;
        }
        uchar header[PatchFormat::SegmentHeaderBytes];
        qToLittleEndian<quint32>(PatchFormat::SegmentMagic, header);
        qToLittleEndian<quint32>(16, header + 4);
        qToLittleEndian<quint64>(quint64(refStart), header + 8);
        qToLittleEndian<quint64>(quint64(refLength), header + 16);
        const QByteArray segment = QByteArray(reinterpret_cast<const char *>(header), sizeof header)
                                   + QByteArray::fromRawData(frame.constData(), int(frameSize));
        made.size += segment.size();
        if (made.size >= limit) {
            made.result = MadePatch::TooLarge;
            return made;
        }
        if (out.write(segment) != segment.size()) {
            made.why = "cannot write the patch: " + out.errorString();
            return made;
        }
        digests.add(segment);
    }
    made.result = MadePatch::Made;
    made.sha256 = digests.sha256Hex();
    return made;
}
