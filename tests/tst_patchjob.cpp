// A job's file made from a patch: which of its patches is fetched, where the fetch of one
// starts (from a patch fetched before, whole or in part), and what applying it leaves: the
// file at its name, or, on any failure, no result staged.

#include "download/filejob.h"
#include "download/finalcheck.h"
#include "download/localsources.h"
#include "download/patchjob.h"
#include "download/stagedtarget.h"
#include "releasepatch.h"
#include "testenv.h"

#include <QBuffer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// Builds a real patch between two byte strings and drives one PatchJob through choosing, resuming
// and applying it, with a temporary directory standing for the installed releases. init() lays
// down the old file and makes the patch before every data row; plan() then points the shared
// target at the new file and asks the job to pick a patch. The later steps depend on that order:
// resume works on the staging name plan() chose and hands over an open patch file, which apply
// reads. No server is involved, since bytes fetched earlier are written straight to the staging
// name.
class tst_patchjob : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void choice_data();
    void choice();
    void resume_data();
    void resume();
    void apply_data();
    void apply();

private:
    // Plans the patch of root/12/2.0/bin/app.bin from the installed 12/1.0/bin/app.bin.
    bool plan(const QVector<FilePatch> &patches);
    QString stagedPatch() const;

    std::unique_ptr<QTemporaryDir> root;
    QString path;
    QByteArray patchBytes;
    FilePatch patch;
    LocalSources sources;
    StagedTarget target;
    // Remembers declined paths between calls, so init() replaces it to keep one row from affecting
    // the next.
    PatchJob patching;
};

namespace {

const QByteArray Old = TestEnv::randomBytes(200000, 31);

QByteArray newVersion()
{
    // Putting 80 bytes in place of 50 shifts all that follows by 30, so equal stretches lie at
    // different offsets in the two versions. With the 3000 bytes appended, the result is 200000 -
    // 50 + 80 + 3000 = 203030 bytes.
    QByteArray bytes = Old;
    bytes.replace(1000, 50, TestEnv::randomBytes(80, 32));
    return bytes + TestEnv::randomBytes(3000, 33);
}

// Has to stay below Old: globals of one source file are initialised in the order they are defined,
// and newVersion() reads Old.
const QByteArray New = newVersion();

FileIdentity identityOf(const QByteArray &bytes)
{
    return FileIdentity{bytes.size(), QString::fromLatin1(TestEnv::md5Hex(bytes)),
                        QString::fromLatin1(TestEnv::sha256Hex(bytes))};
}

} // namespace

void tst_patchjob::init()
{
    // Assigning the new directory destroys the previous one, which removes the files the last row
    // left.
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(TestEnv::writeFile(root->filePath("12/1.0/bin/app.bin"), Old));
    sources.setReleases(root->path(), {LocalSources::Release{12, "1.0"}});
    path = root->filePath("12/2.0/bin/app.bin");
    QBuffer source;
    source.setData(Old);
    QBuffer result;
    result.setData(New);
    QBuffer out;
    QVERIFY(source.open(QIODevice::ReadOnly) && result.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
    const MadePatch made = MakePatch(source, Old.size(), result, New.size(), out, 1 << 20);
    QCOMPARE(int(made.result), int(MadePatch::Made));
    patchBytes = out.data();
    // The patch is identified by size and SHA-256 with an empty MD5, while its source carries all
    // three.
    patch = FilePatch{"http://127.0.0.1/p/app.bin.patch", FileIdentity{made.size, QString(), made.sha256},
                      identityOf(Old)};
    target = StagedTarget();
    patching = PatchJob();
}

bool tst_patchjob::plan(const QVector<FilePatch> &patches)
{
    QString why;
    // The target is set before planning because a chosen patch moves its staging name from the
    // file's own to the patch's. A failure here returns false, just as a refused patch does.
    if (!target.setTarget(root->path(), path, why))
        return false;
    FileJob job;
    job.setPath(path).setMd5(identityOf(New).md5).setSize(New.size()).setRelease(12, "2.0", "bin/app.bin");
    // With an empty list the setter is not called, so "no patches" covers a job that was never
    // given any.
    if (!patches.isEmpty())
        job.setPatches(patches);
    return patching.plan(job, path, identityOf(New), -1, sources, target, root->path());
}

QString tst_patchjob::stagedPatch() const
{
    // The first 16 digits of the patch's SHA-256 are part of the name, so patches with different
    // digests for one file don't share a staging file.
    return StagedTarget::stagedPathFor(root->path(), path + "." + patch.patch.sha256.left(16) + ".patch.");
}

void tst_patchjob::choice_data()
{
    QTest::addColumn<QString>("change"); // what is wrong with the one patch offered
    QTest::addColumn<bool>("planned");

    QTest::newRow("a patch that applies") << "" << true;
    QTest::newRow("no patches") << "none" << false;
    QTest::newRow("no size") << "no size" << false;
    QTest::newRow("a digest that is no SHA-256") << "short digest" << false;
    QTest::newRow("an address that is not http") << "file address" << false;
    QTest::newRow("a source not held here") << "other source" << false;
    QTest::newRow("declined for the file before") << "declined" << false;
}

// Only a patch bound by a size and a SHA-256, from an http(s) address, whose source is held
// here, is fetched; it is fetched to a staging name of its own.
void tst_patchjob::choice()
{
    QFETCH(QString, change);
    QFETCH(bool, planned);

    FilePatch offered = patch;
    if (change == "no size")
        offered.patch.size = -1;
    else if (change == "short digest")
        offered.patch.sha256.chop(1);
    else if (change == "file address")
        offered.address = "file:///etc/passwd";
    else if (change == "other source")
        offered.source = identityOf(New);
    else if (change == "declined")
        patching.decline(path);
    // Comes after decline() on purpose: starting a job for the same path must not forget that its
    // patch was declined.
    patching.startJob(path);
    QCOMPARE(plan(change == "none" ? QVector<FilePatch>{} : QVector<FilePatch>{offered}), planned);
    QCOMPARE(patching.active(), planned);
    if (!planned) {
        // The file's own staging name again.
        QCOMPARE(target.stagedPath(), StagedTarget::stagedPathFor(root->path(), path));
        return;
    }
    QCOMPARE(patching.address(), patch.address);
    QCOMPARE(patching.from(), QString("12/1.0/bin/app.bin"));
    QCOMPARE(target.stagedPath(), stagedPatch());
}

void tst_patchjob::resume_data()
{
    // 0 stands for the whole patch, whose length is known only once init() has made it.
    QTest::addColumn<int>("stagedBytes"); // of the patch, staged before; -1: none
    QTest::addColumn<bool>("corrupt");     // one of them changed
    QTest::addColumn<quint64>("recorded"); // the offset the resume record gives
    QTest::addColumn<bool>("fetched");
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<bool>("stagedAfter");

    QTest::newRow("nothing staged") << -1 << false << quint64(0) << false << quint64(0) << false;
    QTest::newRow("fetched whole") << 0 << false << quint64(0) << true << quint64(0) << true;
    QTest::newRow("fetched whole, but not the patch") << 0 << true << quint64(0) << false << quint64(0) << false;
    // The smaller of the two counts wins: with 100 bytes staged and 60 recorded the fetch restarts
    // at 60, and with 500 recorded it restarts at 100. With 0 recorded the staged part is dropped.
    QTest::newRow("in part, as recorded") << 100 << false << quint64(60) << false << quint64(60) << true;
    QTest::newRow("in part, recorded beyond it") << 100 << false << quint64(500) << false << quint64(100) << true;
    QTest::newRow("in part, nothing recorded") << 100 << false << quint64(0) << false << quint64(0) << false;
}

void tst_patchjob::resume()
{
    QFETCH(int, stagedBytes);
    QFETCH(bool, corrupt);
    QFETCH(quint64, recorded);
    QFETCH(bool, fetched);
    QFETCH(quint64, offset);
    QFETCH(bool, stagedAfter);

    if (stagedBytes >= 0) {
        QByteArray staged = stagedBytes == 0 ? patchBytes : patchBytes.left(stagedBytes);
        // Flipping one bit keeps the size right, so the digest alone can tell that this is not the
        // patch.
        if (corrupt)
            staged[10] = char(staged.at(10) ^ 1);
        QVERIFY(TestEnv::writeFile(stagedPatch(), staged));
    }
    QVERIFY(plan({patch}));
    FinalCheck check;
    // Set before resuming, because resume feeds the kept bytes into this check.
    check.expect(patching.patch());
    QFile patchFile;
    // A value no row expects, so the comparison below fails if resume leaves the offset unset.
    quint64 from = 99;
    QCOMPARE(patching.resume(target, check, recorded, patchFile, from), fetched);
    const quint64 expectedOffset = fetched ? quint64(patchBytes.size()) : offset;
    QCOMPARE(from, expectedOffset);
    QCOMPARE(patchFile.isOpen(), fetched);
    QCOMPARE(QFileInfo::exists(stagedPatch()), stagedAfter);
    // The check goes on from the bytes kept.
    check.add(patchBytes.mid(int(expectedOffset)));
    // Holds only if resume counted exactly the bytes before the offset. For the row resumed at 60,
    // the check must have taken bytes 0 to 59; taking all 100 staged bytes would count 40 of them
    // twice and spoil the digest. For a whole patch nothing is left to add.
    QCOMPARE(check.mismatch(), QString());
}

void tst_patchjob::apply_data()
{
    QTest::addColumn<bool>("sourceChanged"); // the installed file changed since it was planned
    QTest::addColumn<bool>("applied");

    QTest::newRow("applied") << false << true;
    QTest::newRow("the source no longer held") << true << false;
}

void tst_patchjob::apply()
{
    QFETCH(bool, sourceChanged);
    QFETCH(bool, applied);

    // Staging the whole patch makes resume report it as fetched and open patchFile, which apply
    // needs.
    QVERIFY(TestEnv::writeFile(stagedPatch(), patchBytes));
    QVERIFY(plan({patch}));
    FinalCheck check;
    check.expect(patching.patch());
    QFile patchFile;
    quint64 offset = 0;
    QVERIFY(patching.resume(target, check, 0, patchFile, offset));
    // Replaced after planning, so the source matched when the patch was chosen and no longer does
    // when it is applied.
    if (sourceChanged)
        QVERIFY(TestEnv::writeFile(root->filePath("12/1.0/bin/app.bin"), New));
    sources.setReleases(root->path(), {LocalSources::Release{12, "1.0"}});

    const PatchOutcome outcome = patching.apply(sources, nullptr, root->path(), path, patchFile);
    QVERIFY2(outcome.applied() == applied, qPrintable(outcome.reason));
    QCOMPARE(TestEnv::readFile(path), applied ? New : QByteArray());
    // True for both outcomes: success leaves the result at its final name, and failure leaves
    // nothing staged.
    QVERIFY(!QFileInfo::exists(StagedTarget::stagedPathFor(root->path(), path)));
    if (applied)
        QCOMPARE(patching.resultBytes(), qint64(New.size()));
}

QTEST_GUILESS_MAIN(tst_patchjob)
#include "tst_patchjob.moc"
