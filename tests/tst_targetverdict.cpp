// The first step of a job: what is on disk for its target. A complete file is taken as it is;
// a staging file (or a part an older layout left at the name) is continued from the bytes that
// are really there; anything else goes and the file starts over; a link is refused.

#include "download/finalcheck.h"
#include "download/stagedtarget.h"
#include "download/targetverdict.h"
#include "testenv.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class tst_targetverdict : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data();
    void verdict();
    void linksAreRefused_data();
    void linksAreRefused();
};

namespace {

const QByteArray Payload = TestEnv::randomBytes(5000, 9);
const char Absent[] = "<none>";

} // namespace

void tst_targetverdict::verdict_data()
{
    QTest::addColumn<QByteArray>("atName"); // what is at the target's name; Absent: nothing
    QTest::addColumn<QByteArray>("staged"); // the staging file's bytes; Absent: none
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<bool>("resumeStaged");
    QTest::addColumn<int>("kind");
    QTest::addColumn<quint64>("offsetAfter");
    QTest::addColumn<qint64>("stagedAfter"); // the staging file's size after; -1: none
    QTest::addColumn<bool>("nameAfter");     // a file is at the target's name after

    const QByteArray none(Absent);
    const QByteArray part = Payload.left(3000);
    const auto row = [](const char *name, const QByteArray &atName, const QByteArray &staged, quint64 offset,
                        bool resumeStaged, TargetVerdict::Kind kind, quint64 offsetAfter, qint64 stagedAfter,
                        bool nameAfter) {
        QTest::newRow(name) << atName << staged << offset << resumeStaged << int(kind) << offsetAfter << stagedAfter
                            << nameAfter;
    };
    row("nothing there", none, none, 0, false, TargetVerdict::StartOver, 0, -1, false);
    row("nothing there, an offset asked for", none, none, 700, false, TargetVerdict::StartOver, 0, -1, false);
    row("the file, complete", Payload, part, 0, false, TargetVerdict::Present, 0, -1, true);
    row("another file at the name", Payload.left(4999) + 'x', none, 0, false, TargetVerdict::StartOver, 0, -1, false);
    row("staged, continued at the offset", none, part, 2000, false, TargetVerdict::Continue, 2000, 3000, false);
    row("staged, an offset beyond it", none, part, 4000, false, TargetVerdict::Continue, 3000, 3000, false);
    row("staged, no offset: started over", none, part, 0, false, TargetVerdict::StartOver, 0, -1, false);
    row("staged, resumed from what is staged", none, part, 0, true, TargetVerdict::Continue, 3000, 3000, false);
    // A range past the end is answered with 416: the last byte is asked for again.
    row("staged whole, resumed at its last byte", none, Payload, 0, true, TargetVerdict::Continue, 4999, 5000, false);
    row("staged beyond the file's bound", none, Payload + "more", 0, true, TargetVerdict::StartOver, 0, -1, false);
    row("a part at the name, an older layout's", part, none, 2500, false, TargetVerdict::Continue, 2500, 3000, false);
    row("a part at the name, no offset", part, none, 0, false, TargetVerdict::StartOver, 0, -1, false);
}

void tst_targetverdict::verdict()
{
    QFETCH(QByteArray, atName);
    QFETCH(QByteArray, staged);
    QFETCH(quint64, offset);
    QFETCH(bool, resumeStaged);
    QFETCH(int, kind);
    QFETCH(quint64, offsetAfter);
    QFETCH(qint64, stagedAfter);
    QFETCH(bool, nameAfter);

    QTemporaryDir root;
    const QString path = root.filePath("12/1.0/bin/app.bin");
    const QString stagedPath = StagedTarget::stagedPathFor(root.path(), path);
    if (atName != Absent)
        QVERIFY(TestEnv::writeFile(path, atName));
    if (staged != Absent)
        QVERIFY(TestEnv::writeFile(stagedPath, staged));

    StagedTarget target;
    FinalCheck check;
    check.expect(FileIdentity{Payload.size(), QString::fromLatin1(TestEnv::md5Hex(Payload)), QString()});
    TargetVerdict onDisk;
    QCOMPARE(int(onDisk.judge(target, root.path(), path, check, Payload.size(), offset, resumeStaged)), kind);
    QCOMPARE(onDisk.offset(), offsetAfter);
    if (kind == TargetVerdict::Present)
        QCOMPARE(onDisk.presentBytes(), qint64(Payload.size()));
    QCOMPARE(QFileInfo(stagedPath).exists() ? QFileInfo(stagedPath).size() : qint64(-1), stagedAfter);
    QCOMPARE(QFileInfo::exists(path), nameAfter);
    // The check goes on from the bytes kept: the rest of the file completes it.
    if (kind == TargetVerdict::Continue) {
        check.add(Payload.mid(int(offsetAfter)));
        QCOMPARE(check.mismatch(), QString());
    }
}

void tst_targetverdict::linksAreRefused_data()
{
    QTest::addColumn<QString>("link"); // below the root, to the directory outside
    QTest::addColumn<QString>("path"); // the target, below the root

    QTest::newRow("the release directory") << "12/1.0" << "12/1.0/bin/app.bin";
    QTest::newRow("the item directory") << "12" << "12/1.0/bin/app.bin";
    QTest::newRow("at the name") << "12/1.0/bin/app.bin" << "12/1.0/bin/app.bin";
}

// A link on the way to the target, or at its name, is never read or written through.
void tst_targetverdict::linksAreRefused()
{
    QFETCH(QString, link);
    QFETCH(QString, path);

    QTemporaryDir dir;
    const QString root = dir.filePath("install");
    const QString outside = dir.filePath("x");
    QVERIFY(TestEnv::writeFile(outside + "/keep.txt", "sentinel"));
    QVERIFY(QDir().mkpath(QFileInfo(root + "/" + link).path()));
    QVERIFY(QFile::link(outside, root + "/" + link));

    StagedTarget target;
    FinalCheck check;
    TargetVerdict onDisk;
    QCOMPARE(onDisk.judge(target, root, root + "/" + path, check, -1, 100, false), TargetVerdict::Refused);
    QCOMPARE(onDisk.offset(), quint64(100));
    QCOMPARE(TestEnv::listTree(outside), QStringList{"keep.txt"});
}

QTEST_GUILESS_MAIN(tst_targetverdict)
#include "tst_targetverdict.moc"
