// A file taken from an installed release instead of the network: only a release file whose
// digests the job gives is looked for, the copy takes the target's name only with the job's
// digests and size, and a copy that finds nothing leaves no staging file behind.

#include "download/filejob.h"
#include "download/installedcopy.h"
#include "download/localsources.h"
#include "download/stagedtarget.h"
#include "testenv.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class tst_installedcopy : public QObject
{
    Q_OBJECT

private slots:
    void take_data();
    void take();
};

namespace {

const QByteArray Installed = TestEnv::randomBytes(6000, 21);

QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(TestEnv::md5Hex(bytes));
}

} // namespace

void tst_installedcopy::take_data()
{
    QTest::addColumn<QString>("md5");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("release"); // the job names its release and file
    QTest::addColumn<bool>("mayHold");
    QTest::addColumn<QString>("from"); // empty: not taken

    const QString md5 = md5Of(Installed);
    QTest::newRow("the same file") << md5 << qint64(Installed.size()) << true << true << "12/1.0/bin/app.bin";
    QTest::newRow("the same file, size not given") << md5 << qint64(-1) << true << true << "12/1.0/bin/app.bin";
    // The policy's job has no digest, and names no release: nothing is taken for it.
    QTest::newRow("no digest given") << QString() << qint64(Installed.size()) << true << false << "";
    QTest::newRow("no release named") << md5 << qint64(Installed.size()) << false << false << "";
    QTest::newRow("other bytes of the same size") << md5Of(Installed.left(5999) + 'x') << qint64(Installed.size())
                                                  << true << true << "";
    QTest::newRow("another size") << md5 << qint64(Installed.size() + 1) << true << false << "";
}

void tst_installedcopy::take()
{
    QFETCH(QString, md5);
    QFETCH(qint64, size);
    QFETCH(bool, release);
    QFETCH(bool, mayHold);
    QFETCH(QString, from);

    QTemporaryDir root;
    QVERIFY(TestEnv::writeFile(root.filePath("12/1.0/bin/app.bin"), Installed));
    LocalSources sources;
    sources.setReleases(root.path(), {LocalSources::Release{12, "1.0"}});

    const QString path = root.filePath("12/2.0/bin/app.bin");
    FileJob job;
    job.setPath(path).setFileAddress("http://127.0.0.1/app.bin").setMd5(md5).setSize(size);
    if (release)
        job.setRelease(12, "2.0", "bin/app.bin");
    QCOMPARE(InstalledCopy::mayHold(sources, job), mayHold);
    if (!mayHold)
        return;

    StagedTarget target;
    QString why;
    QVERIFY(target.setTarget(root.path(), path, why));
    QFile file;
    InstalledCopy copy;
    QCOMPARE(copy.take(sources, job, target, file), !from.isEmpty());
    QCOMPARE(copy.from(), from);
    QCOMPARE(TestEnv::readFile(path), from.isEmpty() ? QByteArray() : Installed);
    QCOMPARE(copy.bytes(), from.isEmpty() ? qint64(0) : qint64(Installed.size()));
    QVERIFY(!QFileInfo::exists(StagedTarget::stagedPathFor(root.path(), path)));
}

QTEST_GUILESS_MAIN(tst_installedcopy)
#include "tst_installedcopy.moc"
