// Applying a patch to an earlier version of a file: every way it can fail ends in a result
// with a reason, and only the checked file counts as applied. Patches come from the
// publisher's own maker, or are put together by hand where they must break a rule.

#include "download/patchapply.h"
#include "releasepatch.h"
#include "testenv.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <zstd.h>

#include <functional>

Q_DECLARE_METATYPE(PatchOutcome::Result)

namespace {

// The result's file, which runs `onFirstWrite` when the first bytes of the result reach it:
// another process changing the source while the patch is being applied.
class WatchedOutput : public QFile
{
public:
    using QFile::QFile;
    std::function<void()> onFirstWrite;

protected:
    qint64 writeData(const char *data, qint64 length) override
    {
        if (onFirstWrite) {
            const std::function<void()> run = std::move(onFirstWrite);
            onFirstWrite = nullptr;
            run();
        }
        return QFile::writeData(data, length);
    }
};

quint32 suiteSeed = 0;

QByteArray segmentHeader(quint64 offset, quint64 length)
{
    uchar header[PatchFormat::SegmentHeaderBytes];
    qToLittleEndian<quint32>(PatchFormat::SegmentMagic, header);
    qToLittleEndian<quint32>(16, header + 4);
    qToLittleEndian<quint64>(offset, header + 8);
    qToLittleEndian<quint64>(length, header + 16);
    return QByteArray(reinterpret_cast<const char *>(header), sizeof header);
}

// One zstd frame of `content`, with its size declared or not.
QByteArray frame(const QByteArray &content, bool declareSize = true)
{
    ZSTD_CCtx *encoder = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
    QByteArray out(int(ZSTD_compressBound(size_t(content.size()))), Qt::Uninitialized);
    const size_t size = ZSTD_compress2(encoder, out.data(), size_t(out.size()), content.constData(),
                                       size_t(content.size()));
    ZSTD_freeCCtx(encoder);
    out.resize(ZSTD_isError(size) ? 0 : int(size));
    return out;
}

// One zstd frame of `content` made against `prefix`, as the publisher makes a segment's.
QByteArray frameAgainst(const QByteArray &content, const QByteArray &prefix)
{
    ZSTD_CCtx *encoder = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, 23);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_refPrefix(encoder, prefix.constData(), size_t(prefix.size()));
    QByteArray out(int(ZSTD_compressBound(size_t(content.size()))), Qt::Uninitialized);
    const size_t size = ZSTD_compress2(encoder, out.data(), size_t(out.size()), content.constData(),
                                       size_t(content.size()));
    ZSTD_freeCCtx(encoder);
    out.resize(ZSTD_isError(size) ? 0 : int(size));
    return out;
}

// The source's bytes with a few changed and some inserted, as a rebuilt file has them.
QByteArray edited(const QByteArray &source, quint32 seed)
{
    QByteArray target = source;
    const QByteArray bytes = TestEnv::randomBytes(4096, seed);
    for (int i = 0; i < 4; ++i)
        target.replace(target.size() / 5 * (i + 1), 200, bytes.mid(i * 500, 200));
    target.insert(target.size() / 3, bytes.mid(2000, 1500));
    return target;
}

// The publisher's patch from `source` to `target`, written to `out`.
MadePatch makePatch(const QByteArray &source, const QByteArray &target, QIODevice &out)
{
    QBuffer from;
    from.setData(source);
    from.open(QIODevice::ReadOnly);
    QBuffer to;
    to.setData(target);
    to.open(QIODevice::ReadOnly);
    return MakePatch(from, source.size(), to, target.size(), out, target.size());
}

} // namespace

Q_DECLARE_METATYPE(MadePatch::Result)

class tst_patchapply : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void apply_data();
    void apply();
    void noRoom();
    void unsizedResultBounded_data();
    void unsizedResultBounded();
    void makerReadsTheSizeGiven_data();
    void makerReadsTheSizeGiven();

private:
    QTemporaryDir dir;
};

void tst_patchapply::initTestCase()
{
    QVERIFY(dir.isValid());
    suiteSeed = TestEnv::seed("PATCH_SEED", 2024);
}

void tst_patchapply::apply_data()
{
    QTest::addColumn<int>("sourceSize");
    // The source the agent holds: "same" the patch's, "missing", "short" (a byte less),
    // "other" (the same size, other bytes) or "shrinks" (the patch's, cut to a quarter of its
    // size by another process once the first bytes of the result are written).
    QTest::addColumn<QString>("held");
    // The patch: "made" by the publisher, "truncated", "garbage", "beyond-source" (a segment
    // that refers past the source's end), "oversize" (a segment beyond the bound),
    // "huge-reference" (a segment that refers to more of the source than the bound),
    // "moving-ranges" (two segments, each making its own half of the source from that half),
    // "unsized" (a frame that does not say its size), "cut-header" (a patch that ends within
    // its first segment's header), "header-only" (a segment header and no frame after it),
    // "trailing-header" (the publisher's patch, then a part of one more segment header),
    // "empty".
    QTest::addColumn<QString>("patchKind");
    // What the policy says wrongly, if anything: "patch-sha256", "patch-size", "result-md5",
    // "result-sha256", "result-size".
    QTest::addColumn<QString>("lie");
    QTest::addColumn<PatchOutcome::Result>("expected");

    const int small = 300000;
    // Three segments: the boundaries and the moved content between them are crossed.
    const int large = int(2 * PatchFormat::SegmentBytes + 1000000);
    // More than one segment may refer to.
    const int beyondBound = int(PatchFormat::MaxReferenceBytes + 1000000);
    const int twoRanges = 4 * 1024 * 1024;
    QTest::newRow("applied") << small << "same"
                             << "made"
                             << "" << PatchOutcome::Applied;
    QTest::newRow("applied-three-segments") << large << "same"
                                            << "made"
                                            << "" << PatchOutcome::Applied;
    QTest::newRow("no-source") << small << "missing"
                               << "made"
                               << "" << PatchOutcome::NoSource;
    QTest::newRow("source-of-other-size") << small << "short"
                                          << "made"
                                          << "" << PatchOutcome::NoSource;
    QTest::newRow("applied-moving-ranges") << twoRanges << "same"
                                           << "moving-ranges"
                                           << "" << PatchOutcome::Applied;
    // The source's pages are never mapped: a source cut short while it is in use fails the
    // patch rather than ending the process with SIGBUS.
    QTest::newRow("source-shrinks-while-applied") << twoRanges << "shrinks"
                                                  << "moving-ranges"
                                                  << "" << PatchOutcome::NoSource;
    QTest::newRow("source-of-other-bytes") << small << "other"
                                           << "made"
                                           << "" << PatchOutcome::ResultUnverified;
    QTest::newRow("patch-wrong-sha256") << small << "same"
                                        << "made"
                                        << "patch-sha256" << PatchOutcome::PatchUnverified;
    QTest::newRow("patch-wrong-size") << small << "same"
                                      << "made"
                                      << "patch-size" << PatchOutcome::PatchUnverified;
    QTest::newRow("result-wrong-md5") << small << "same"
                                      << "made"
                                      << "result-md5" << PatchOutcome::ResultUnverified;
    QTest::newRow("result-wrong-sha256") << small << "same"
                                         << "made"
                                         << "result-sha256" << PatchOutcome::ResultUnverified;
    QTest::newRow("result-shorter-than-made") << small << "same"
                                              << "made"
                                              << "result-size" << PatchOutcome::ResultUnverified;
    QTest::newRow("truncated") << small << "same"
                               << "truncated"
                               << "" << PatchOutcome::DecompressionError;
    QTest::newRow("garbage") << small << "same"
                             << "garbage"
                             << "" << PatchOutcome::DecompressionError;
    QTest::newRow("refers-beyond-source") << small << "same"
                                          << "beyond-source"
                                          << "" << PatchOutcome::DecompressionError;
    QTest::newRow("segment-beyond-bound") << small << "same"
                                          << "oversize"
                                          << "" << PatchOutcome::DecompressionError;
    // What is read of the source for one segment is bounded, whatever the source's size.
    QTest::newRow("reference-beyond-bound") << beyondBound << "same"
                                            << "huge-reference"
                                            << "" << PatchOutcome::DecompressionError;
    QTest::newRow("frame-without-size") << small << "same"
                                        << "unsized"
                                        << "" << PatchOutcome::DecompressionError;
    QTest::newRow("cut-in-segment-header") << small << "same"
                                           << "cut-header"
                                           << "" << PatchOutcome::DecompressionError;
    QTest::newRow("segment-header-without-frame") << small << "same"
                                                  << "header-only"
                                                  << "" << PatchOutcome::DecompressionError;
    // Every byte of the file is made by then: the cut header alone refuses the patch.
    QTest::newRow("whole-result-then-cut-header") << small << "same"
                                                  << "trailing-header"
                                                  << "" << PatchOutcome::DecompressionError;
    QTest::newRow("empty-patch") << small << "same"
                                 << "empty"
                                 << "" << PatchOutcome::ResultUnverified;
}

void tst_patchapply::apply()
{
    QFETCH(int, sourceSize);
    QFETCH(QString, held);
    QFETCH(QString, patchKind);
    QFETCH(QString, lie);
    QFETCH(PatchOutcome::Result, expected);

    const quint32 seed = suiteSeed ^ TestEnv::stableHash(QTest::currentDataTag());
    const QByteArray source = TestEnv::randomBytes(sourceSize, seed);
    // A patch of moving ranges makes the source again.
    const QByteArray target = patchKind == "moving-ranges" ? source : edited(source, seed + 1);
    const QString sourcePath = dir.filePath("source");
    const QString targetPath = dir.filePath("target");
    const QString patchPath = dir.filePath("patch");
    QVERIFY(TestEnv::writeFile(sourcePath, source));
    QVERIFY(TestEnv::writeFile(targetPath, target));

    QByteArray patch;
    if (patchKind == "made" || patchKind == "truncated" || patchKind == "garbage"
        || patchKind == "trailing-header") {
        QBuffer buffer(&patch);
        buffer.open(QIODevice::WriteOnly);
        const MadePatch made = makePatch(source, target, buffer);
        QCOMPARE(made.result, MadePatch::Made);
    } else if (patchKind == "moving-ranges") {
        const int half = sourceSize / 2;
        patch = segmentHeader(0, quint64(half)) + frameAgainst(source.left(half), source.left(half))
                + segmentHeader(quint64(half), quint64(half)) + frameAgainst(source.mid(half), source.mid(half));
    }
    // A few changes make a small patch: the source was found where it should be.
    if (!patch.isEmpty())
        QVERIFY2(patch.size() < target.size() / 50, qPrintable(QString::number(patch.size())));
    if (patchKind == "truncated")
        patch.chop(patch.size() / 3);
    else if (patchKind == "garbage")
        patch = TestEnv::randomBytes(patch.size(), seed + 2);
    else if (patchKind == "beyond-source")
        patch = segmentHeader(quint64(sourceSize) - 10, 11) + frame(target);
    else if (patchKind == "oversize")
        patch = segmentHeader(0, 0) + frame(QByteArray(int(PatchFormat::MaxSegmentBytes) + 1, 'x'));
    else if (patchKind == "huge-reference")
        patch = segmentHeader(0, quint64(PatchFormat::MaxReferenceBytes) + 1) + frame(target.left(4096));
    else if (patchKind == "unsized")
        patch = segmentHeader(0, 0) + frame(target, false);
    else if (patchKind == "cut-header")
        patch = segmentHeader(0, 0).left(PatchFormat::SegmentHeaderBytes - 1);
    else if (patchKind == "header-only")
        patch = segmentHeader(0, 0);
    else if (patchKind == "trailing-header")
        patch += segmentHeader(0, 0).left(8);
    else if (patchKind == "empty")
        patch.clear();
    QVERIFY(TestEnv::writeFile(patchPath, patch));

    QByteArray heldBytes = source;
    if (held == "missing")
        QVERIFY(QFile::remove(sourcePath));
    else if (held == "short")
        heldBytes.chop(1);
    else if (held == "other")
        heldBytes = TestEnv::randomBytes(sourceSize, seed + 3);
    if (held != "missing")
        QVERIFY(TestEnv::writeFile(sourcePath, heldBytes));

    FileIdentity patchId{patch.size(), QString(), QString::fromLatin1(TestEnv::sha256Hex(patch))};
    FileIdentity result{target.size(), QString::fromLatin1(TestEnv::md5Hex(target)),
                        QString::fromLatin1(TestEnv::sha256Hex(target))};
    if (lie == "patch-sha256")
        patchId.sha256 = QString::fromLatin1(TestEnv::sha256Hex("other"));
    else if (lie == "patch-size")
        patchId.size += 1;
    else if (lie == "result-md5")
        result.md5 = QString::fromLatin1(TestEnv::md5Hex("other"));
    else if (lie == "result-sha256")
        result.sha256 = QString::fromLatin1(TestEnv::sha256Hex("other"));
    else if (lie == "result-size")
        result.size -= 1;

    WatchedOutput out(dir.filePath("out"));
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (held == "shrinks")
        out.onFirstWrite = [&] { QVERIFY(QFile::resize(sourcePath, sourceSize / 4)); };
    QFile sourceFile(sourcePath);
    QCOMPARE(sourceFile.open(QIODevice::ReadOnly), held != "missing");
    QFile patchFile(patchPath);
    QVERIFY(patchFile.open(QIODevice::ReadOnly));
    const PatchOutcome outcome = ApplyPatch(sourceFile, sourceSize, patchFile, patchId, out, result, -1);
    out.close();
    QVERIFY2(outcome.result == expected, qPrintable(outcome.word() + ": " + outcome.reason));
    QCOMPARE(outcome.reason.isEmpty(), expected == PatchOutcome::Applied);
    // The result never grows past the file's length, whatever the patch says.
    QVERIFY(out.size() <= target.size());
    if (expected == PatchOutcome::Applied)
        QVERIFY(TestEnv::readFile(out.fileName()) == target);
    // Nothing but the output was written.
    QCOMPARE(TestEnv::listTree(dir.path()), held == "missing" ? QStringList({"out", "patch", "target"})
                                                              : QStringList({"out", "patch", "source", "target"}));
}

// A result that cannot be written says so, and is not taken for a broken patch.
void tst_patchapply::noRoom()
{
    if (!QFile::exists("/dev/full"))
        QSKIP("no /dev/full here");
    const QByteArray source = TestEnv::randomBytes(200000, suiteSeed);
    const QByteArray target = edited(source, suiteSeed + 1);
    QVERIFY(TestEnv::writeFile(dir.filePath("source"), source));
    QVERIFY(TestEnv::writeFile(dir.filePath("target"), target));
    QFile patch(dir.filePath("patch"));
    QVERIFY(patch.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(makePatch(source, target, patch).result, MadePatch::Made);
    patch.close();

    QFile full("/dev/full");
    QVERIFY(full.open(QIODevice::WriteOnly));
    QFile sourceFile(dir.filePath("source"));
    QVERIFY(sourceFile.open(QIODevice::ReadOnly));
    QVERIFY(patch.open(QIODevice::ReadOnly));
    const PatchOutcome outcome = ApplyPatch(sourceFile, source.size(), patch, FileIdentity{}, full,
                                            FileIdentity{target.size(), {}, {}}, -1);
    QVERIFY2(outcome.result == PatchOutcome::NoRoom, qPrintable(outcome.word() + ": " + outcome.reason));
}

void tst_patchapply::unsizedResultBounded_data()
{
    QTest::addColumn<qint64>("limit"); // for a result of 3 segments of 1 MiB each
    QTest::addColumn<PatchOutcome::Result>("expected");
    QTest::addColumn<qint64>("written");
    const qint64 segment = 1024 * 1024;
    QTest::newRow("no bound") << qint64(-1) << PatchOutcome::Applied << 3 * segment;
    QTest::newRow("the bound exactly") << 3 * segment << PatchOutcome::Applied << 3 * segment;
    QTest::newRow("a byte short") << 3 * segment - 1 << PatchOutcome::ResultUnverified << 2 * segment;
    QTest::newRow("below the first segment") << segment / 2 << PatchOutcome::ResultUnverified << qint64(0);
}

// Where the policy gives no size, a patch of a few bytes that makes ever more is held to the
// bound of the file's own download: nothing beyond it is written.
void tst_patchapply::unsizedResultBounded()
{
    QFETCH(qint64, limit);
    QFETCH(PatchOutcome::Result, expected);
    QFETCH(qint64, written);
    const QByteArray zeros(1024 * 1024, '\0');
    const QByteArray patch = (segmentHeader(0, 0) + frame(zeros)).repeated(3);
    QVERIFY(patch.size() < 1000);
    QVERIFY(TestEnv::writeFile(dir.filePath("source"), QByteArray("s")));
    QVERIFY(TestEnv::writeFile(dir.filePath("patch"), patch));
    QFile sourceFile(dir.filePath("source"));
    QFile patchFile(dir.filePath("patch"));
    QVERIFY(sourceFile.open(QIODevice::ReadOnly) && patchFile.open(QIODevice::ReadOnly));
    QFile out(dir.filePath("out"));
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const FileIdentity patchId{patch.size(), QString(), QString::fromLatin1(TestEnv::sha256Hex(patch))};
    const PatchOutcome outcome = ApplyPatch(sourceFile, 1, patchFile, patchId, out, FileIdentity{}, limit);
    out.close();
    QVERIFY2(outcome.result == expected, qPrintable(outcome.word() + ": " + outcome.reason));
    QCOMPARE(out.size(), written);
}

void tst_patchapply::makerReadsTheSizeGiven_data()
{
    QTest::addColumn<int>("sourceSize"); // the size the source was listed with
    QTest::addColumn<int>("held");       // the bytes its device holds
    QTest::addColumn<MadePatch::Result>("expected");
    const int small = 300000;
    // Longer than the one segment's reference: the rest is read for the digests alone.
    const int beyond = int(PatchFormat::SegmentBytes + 2 * PatchFormat::ReferenceMargin + 1000000);
    QTest::newRow("as long as listed") << small << small << MadePatch::Made;
    QTest::newRow("grown since listed") << small << small + 5000 << MadePatch::Made;
    QTest::newRow("grown since listed, beyond the reference") << beyond << beyond + 5000 << MadePatch::Made;
    QTest::newRow("shrunk since listed") << small << small - 1 << MadePatch::SourceUnreadable;
    QTest::newRow("shrunk since listed, beyond the reference") << beyond << beyond - 1
                                                               << MadePatch::SourceUnreadable;
}

// An earlier file may change while a patch is made from it. The maker reads no more of it
// than the size it was listed with, and names the source by the digests of the bytes it read:
// the patch applies to exactly that file, and one that ends early gives no patch.
void tst_patchapply::makerReadsTheSizeGiven()
{
    QFETCH(int, sourceSize);
    QFETCH(int, held);
    QFETCH(MadePatch::Result, expected);
    const quint32 seed = suiteSeed ^ TestEnv::stableHash(QTest::currentDataTag());
    const QByteArray device = TestEnv::randomBytes(held, seed);
    const QByteArray source = device.left(sourceSize);
    const QByteArray target = edited(source.left(300000), seed + 1);
    QBuffer from;
    from.setData(device);
    from.open(QIODevice::ReadOnly);
    QBuffer to;
    to.setData(target);
    to.open(QIODevice::ReadOnly);
    QByteArray patch;
    QBuffer out(&patch);
    out.open(QIODevice::WriteOnly);
    const MadePatch made = MakePatch(from, sourceSize, to, target.size(), out, target.size());
    QCOMPARE(made.result, expected);
    if (expected != MadePatch::Made) {
        QVERIFY(!made.why.isEmpty());
        return;
    }
    QCOMPARE(made.source.size, qint64(sourceSize));
    QCOMPARE(made.source.md5, QString::fromLatin1(TestEnv::md5Hex(source)));
    QCOMPARE(made.source.sha256, QString::fromLatin1(TestEnv::sha256Hex(source)));
    QCOMPARE(made.targetSha256, QString::fromLatin1(TestEnv::sha256Hex(target)));
    QCOMPARE(made.sha256, QString::fromLatin1(TestEnv::sha256Hex(patch)));

    QVERIFY(TestEnv::writeFile(dir.filePath("listed"), source));
    QVERIFY(TestEnv::writeFile(dir.filePath("listed.patch"), patch));
    QFile sourceFile(dir.filePath("listed"));
    QFile patchFile(dir.filePath("listed.patch"));
    QFile result(dir.filePath("listed.result"));
    QVERIFY(sourceFile.open(QIODevice::ReadOnly) && patchFile.open(QIODevice::ReadOnly));
    QVERIFY(result.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const PatchOutcome outcome =
        ApplyPatch(sourceFile, sourceSize, patchFile, FileIdentity{patch.size(), QString(), made.sha256}, result,
                   FileIdentity{target.size(), QString(), made.targetSha256}, -1);
    QVERIFY2(outcome.result == PatchOutcome::Applied, qPrintable(outcome.word() + ": " + outcome.reason));
}

QTEST_GUILESS_MAIN(tst_patchapply)
#include "tst_patchapply.moc"
