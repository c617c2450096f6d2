// DeleteDir removes release directories chosen from a service reply, so it runs on real
// trees here: what it leaves behind (the install directory, link targets) matters as much
// as what it removes.

#include "deletedir.h"
#include "linkswapper.h"
#include "platform.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

// Builds a small install tree in a temporary directory, calls DeleteDir, RemoveTreeInside or
// RemoveItemReleasesInside on it, and compares what is left with what each row expects. Qt Test
// runs init() before every row, so rows share no disk state, only the tmp member that init()
// replaces. Slots ending in _data fill the table that the slot of the same name reads with QFETCH.
// Tree listings name no plain directories, so a directory's removal or survival is checked
// separately. The last test repeats removals while paths are being swapped for links.
class tst_deletedir : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void emptyPathIsRefused();
    void nothingToRemove_data();
    void nothingToRemove();
    void removesTreeAndEmptyParents_data();
    void removesTreeAndEmptyParents();
    void hiddenAndSpecialEntriesAreRemoved_data();
    void hiddenAndSpecialEntriesAreRemoved();
    void linksAreRemovedNotFollowed_data();
    void linksAreRemovedNotFollowed();
    void emptiedParentsStopAtKeep();
    void removeTreeInside_data();
    void removeTreeInside();
    void itemReleasesOnly_data();
    void itemReleasesOnly();
    void swapsDuringTheWalkNeverLeadOutside_data();
    void swapsDuringTheWalkNeverLeadOutside();

private:
    // install/ holds the version file, so it is never empty; releases live in install/<id>/<version>.
    QString makeInstallDir();

    std::unique_ptr<QTemporaryDir> tmp;
};

void tst_deletedir::init()
{
    // The assignment destroys the previous QTemporaryDir, which deletes its tree from disk, so
    // files left by one row cannot reach the next.
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

// Returns the install path with no release in it; tests add their own below. The version file's
// text is compared byte for byte in nothingToRemove(), so the two must change together.
QString tst_deletedir::makeInstallDir()
{
    const QString install = tmp->filePath("install");
    TestEnv::writeFile(install + "/versionConfig.ini", "[URL]\nurl=x\n");
    return install;
}

void tst_deletedir::emptyPathIsRefused()
{
    // An empty path would otherwise resolve to the working directory.
    const QString install = makeInstallDir();
    // The working directory belongs to the whole process. It is put back before the result is
    // compared, because a failing QCOMPARE returns at once and would leave later tests running
    // inside this install directory.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(install));
    const bool result = DeleteDir(QString());
    QDir::setCurrent(previous);
    QCOMPARE(result, false);
    QVERIFY(QFile::exists(install + "/versionConfig.ini"));
}

void tst_deletedir::nothingToRemove_data()
{
    // Both rows expect true: having nothing to remove counts as success. A path that names a
    // regular file is left alone, so DeleteDir removes directories but not a file given as its
    // top.
    QTest::addColumn<QString>("relative");
    QTest::newRow("missing") << "install/7/1.0";
    QTest::newRow("names a file") << "install/versionConfig.ini";
}

void tst_deletedir::nothingToRemove()
{
    QFETCH(QString, relative);
    makeInstallDir();
    const QStringList before = TestEnv::listTree(tmp->path());

    QCOMPARE(DeleteDir(tmp->filePath(relative)), true);
    QCOMPARE(TestEnv::listTree(tmp->path()), before);
    // The listing compares names only; reading the file back also rules out one that was emptied
    // or rewritten.
    QCOMPARE(TestEnv::readFile(tmp->filePath("install/versionConfig.ini")), QByteArray("[URL]\nurl=x\n"));
}

void tst_deletedir::removesTreeAndEmptyParents_data()
{
    // With 5/0.9 present, removing 5/1.0 leaves item 5 in use, so its directory stays. With only
    // 6/1.0 beside it, item 5 is emptied and goes, while item 6 does not count as a reason to keep
    // it.
    QTest::addColumn<QStringList>("otherFiles"); // besides the release, relative to install/
    QTest::addColumn<QStringList>("expectedLeft");
    QTest::addColumn<bool>("softwareDirStays");

    QTest::newRow("only release of its item")
        << QStringList{} << QStringList{"install/versionConfig.ini"} << false;
    QTest::newRow("item keeps another release")
        << QStringList{"5/0.9/app.bin"}
        << QStringList{"install/5/0.9/app.bin", "install/versionConfig.ini"} << true;
    QTest::newRow("sibling item untouched")
        << QStringList{"6/1.0/app.bin"}
        << QStringList{"install/6/1.0/app.bin", "install/versionConfig.ini"} << false;
}

void tst_deletedir::removesTreeAndEmptyParents()
{
    QFETCH(QStringList, otherFiles);
    QFETCH(QStringList, expectedLeft);
    QFETCH(bool, softwareDirStays);
    const QString install = makeInstallDir();
    const QString release = install + "/5/1.0";
    // Covers files at the top, siblings in one directory and a chain four directories deep, so the
    // walk must empty the lowest level before its parents can go.
    for (const char *file : {"app.bin", "bin/lib/a.so", "bin/lib/B.so", "bin/x/y/z/deep.txt", "Data/readme"})
        QVERIFY(TestEnv::writeFile(release + "/" + QString(file), TestEnv::randomBytes(64, 1)));
    // Directories without files need their own case: they would not show up in the listing below,
    // and a single one left behind keeps the release from being removed.
    QVERIFY(QDir().mkpath(release + "/empty/dirs"));
    for (const QString &file : otherFiles)
        QVERIFY(TestEnv::writeFile(install + "/" + file, "x"));

    QCOMPARE(DeleteDir(release), true);
    QVERIFY(!QFileInfo::exists(release));
    QCOMPARE(TestEnv::listTree(tmp->path()), expectedLeft);
    // An emptied software directory goes with the release; one still in use stays.
    QCOMPARE(QFileInfo::exists(install + "/5"), softwareDirStays);
    QVERIFY(QFileInfo::exists(install + "/versionConfig.ini"));
}

// QDir leaves out hidden and system entries unless its filter asks for them. An entry missed that
// way keeps its directory from being empty, so the release and item 5 would both survive.
void tst_deletedir::hiddenAndSpecialEntriesAreRemoved_data()
{
    QTest::addColumn<QString>("entry"); // relative to the release directory
    QTest::addColumn<QString>("kind");

    QTest::newRow("hidden file at top") << ".keep" << "file";
    QTest::newRow("hidden file nested") << "bin/.keep" << "file";
    QTest::newRow("hidden directory") << ".cache/data" << "file";
    // Listed only among system entries.
    QTest::newRow("dangling link") << "bin/gone" << "dangling link";
    QTest::newRow("fifo") << "bin/pipe" << "fifo";
}

void tst_deletedir::hiddenAndSpecialEntriesAreRemoved()
{
    QFETCH(QString, entry);
    QFETCH(QString, kind);
    const QString install = makeInstallDir();
    const QString release = install + "/5/1.0";
    QVERIFY(TestEnv::writeFile(release + "/app.bin", "a"));
    // Also creates bin/, which the link and fifo rows need: neither QFile::link nor mkfifo creates
    // missing parents.
    QVERIFY(TestEnv::writeFile(release + "/bin/tool", "t"));
    if (kind == "dangling link")
        QVERIFY(QFile::link(tmp->filePath("nowhere"), release + "/" + entry));
    else if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(release + "/" + entry).constData(), 0600), 0);
    else
        QVERIFY(TestEnv::writeFile(release + "/" + entry, "h"));

    QCOMPARE(DeleteDir(release), true);
    QVERIFY(!QFileInfo::exists(install + "/5"));
    QCOMPARE(TestEnv::listTree(install), QStringList({"versionConfig.ini"}));
}

void tst_deletedir::linksAreRemovedNotFollowed_data()
{
    // The slash row matters because a trailing slash makes the system resolve a link to its
    // directory. Taken as written, "5/1.0/" would name the contents of outside/ and not the link
    // itself.
    QTest::addColumn<QString>("link");   // relative to install/
    QTest::addColumn<QString>("target"); // what it points at: "dir", "file" or "none"
    QTest::addColumn<QString>("remove"); // relative to install/

    QTest::newRow("link to a directory in the tree") << "5/1.0/dirlink" << "dir" << "5/1.0";
    QTest::newRow("link to a file in the tree") << "5/1.0/filelink" << "file" << "5/1.0";
    QTest::newRow("top is a link") << "5/1.0" << "dir" << "5/1.0";
    QTest::newRow("top is a link, named with a slash") << "5/1.0" << "dir" << "5/1.0/";
    QTest::newRow("top is a dangling link") << "5/1.0" << "none" << "5/1.0";
}

void tst_deletedir::linksAreRemovedNotFollowed()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, remove);
    const QString install = makeInstallDir();
    const QString outside = tmp->filePath("outside");
    QVERIFY(TestEnv::writeFile(outside + "/keep.txt", "keep"));
    QVERIFY(TestEnv::writeFile(outside + "/sub/keep2.txt", "keep2"));
    // A second release keeps item 5 in use, so its directory must survive, and it provides the
    // parent that the link at 5/1.0 needs.
    QVERIFY(TestEnv::writeFile(install + "/5/0.9/app.bin", "a"));
    // When the link is the release itself, its name has to stay free; otherwise the release must
    // exist as a real directory to hold the link.
    if (link != "5/1.0")
        QVERIFY(TestEnv::writeFile(install + "/5/1.0/app.bin", "a"));
    const QString pointsAt = target == "dir"    ? outside
                             : target == "file" ? outside + "/keep.txt"
                                                : tmp->filePath("nowhere");
    QVERIFY(QFile::link(pointsAt, install + "/" + link));

    QCOMPARE(DeleteDir(install + "/" + remove), true);
    const QFileInfo release(install + "/5/1.0");
    // exists() follows links, so it is false for a dangling link that is still there. isSymLink()
    // looks at the name itself and catches that case.
    QVERIFY(!release.exists() && !release.isSymLink());
    QCOMPARE(TestEnv::listTree(install), QStringList({"5/0.9/app.bin", "versionConfig.ini"}));
    QCOMPARE(TestEnv::listTree(outside), QStringList({"keep.txt", "sub/keep2.txt"}));
    QCOMPARE(TestEnv::readFile(outside + "/keep.txt"), QByteArray("keep"));
}

// The agent's own files may be gone; emptied parents still stop below the install directory.
void tst_deletedir::emptiedParentsStopAtKeep()
{
    const QString install = tmp->filePath("install");
    QVERIFY(TestEnv::writeFile(install + "/5/1.0/app.bin", "a"));

    // No version file is written here, so once 1.0 and 5 are gone the install directory is empty
    // too. Only the second argument keeps the climb from removing it.
    QCOMPARE(DeleteDir(install + "/5/1.0", install), true);
    QVERIFY(!QFileInfo::exists(install + "/5"));
    QVERIFY(QFileInfo(install).isDir());
}

void tst_deletedir::removeTreeInside_data()
{
    QTest::addColumn<QString>("cwd");  // relative to the temporary directory
    QTest::addColumn<QString>("root"); // as the agent was given it; {tmp} is the temporary directory
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<bool>("removed");

    // The root may be relative or reached through a link, but the segments below it may not lead
    // elsewhere. The refused rows name real places: 7/1.0 and ../outside lead to the sentinel, "5"
    // with an empty segment would mean the whole item, and "5/../.." would climb to the temporary
    // directory.
    const QStringList release{"5", "1.0"};
    QTest::newRow("absolute") << "" << "{tmp}/install" << release << true;
    QTest::newRow("dot") << "install" << "." << release << true;
    QTest::newRow("dot and slash") << "install" << "./" << release << true;
    QTest::newRow("relative with a slash") << "" << "install/" << release << true;
    QTest::newRow("reached through a link") << "" << "linked" << release << true;
    QTest::newRow("item is a link") << "" << "install" << QStringList{"7", "1.0"} << false;
    QTest::newRow("parent segment") << "" << "install" << QStringList{"..", "outside"} << false;
    QTest::newRow("empty segment") << "" << "install" << QStringList{"5", ""} << false;
    QTest::newRow("segment with a separator") << "" << "install" << QStringList{"5/../.."} << false;
}

void tst_deletedir::removeTreeInside()
{
    QFETCH(QString, cwd);
    QFETCH(QString, root);
    QFETCH(QStringList, segments);
    QFETCH(bool, removed);
    const QString install = makeInstallDir();
    const QString outside = tmp->filePath("outside");
    QVERIFY(TestEnv::writeFile(install + "/5/1.0/app.bin", "a"));
    QVERIFY(TestEnv::writeFile(install + "/6/1.0/app.bin", "b"));
    QVERIFY(TestEnv::writeFile(outside + "/1.0/keep.txt", "keep"));
    // Item 7 is a link to a directory that really has a 1.0 inside, so following it would delete
    // keep.txt and not merely fail.
    QVERIFY(QFile::link(outside, install + "/7"));
    QVERIFY(QFile::link(install, tmp->filePath("linked")));
    const QStringList before = TestEnv::listTree(tmp->path());

    const QString previous = QDir::currentPath();
    // An empty cwd selects the temporary directory itself. As above, the old directory is restored
    // before anything is compared.
    QVERIFY(QDir::setCurrent(tmp->filePath(cwd)));
    const bool result = RemoveTreeInside(QString(root).replace("{tmp}", tmp->path()), segments);
    QDir::setCurrent(previous);

    QCOMPARE(result, removed);
    // A refusal must leave the whole tree as it was, and a removal may cost exactly one file, so
    // the release of item 6 is guarded in every row.
    QStringList expected = before;
    if (removed)
        expected.removeAll("install/5/1.0/app.bin");
    QCOMPARE(TestEnv::listTree(tmp->path()), expected);
    QCOMPARE(QFileInfo::exists(install + "/5"), !removed);
    QVERIFY(QFileInfo(install + "/7").isSymLink());
}

void tst_deletedir::itemReleasesOnly_data()
{
    // A trailing slash makes an empty directory, and other plain entries become files. The item
    // directory goes only if nothing is left in it: one kept release, client file or reserved name
    // is enough to hold it.
    QTest::addColumn<QStringList>("entries"); // below install/5; "name -> target" makes a link
    QTest::addColumn<QStringList>("keep");
    QTest::addColumn<QStringList>("left");    // below install/5, files and links
    QTest::addColumn<bool>("itemStays");

    QTest::newRow("releases go, the item with them")
        << QStringList{"1.0/a.bin", "0.9/bin/.hidden", "2.0/empty/"} << QStringList() << QStringList() << false;
    QTest::newRow("kept releases stay")
        << QStringList{"1.0/a.bin", "2.0/b.bin", "3.0/c.bin"} << QStringList{"2.0", "3.0"}
        << QStringList{"2.0/b.bin", "3.0/c.bin"} << true;
    // The client's files beside the releases, and folders no version could be named.
    QTest::newRow("the client's entries stay")
        << QStringList{"1.0/a.bin", "notes.txt", ".staging/cache.db", "CON/x", "a./y", "software_upgrade.staging/1.0/p"}
        << QStringList()
        << QStringList{".staging/cache.db", "CON/x", "a./y", "notes.txt", "software_upgrade.staging/1.0/p"} << true;
    QTest::newRow("a link with a version's name goes as a link")
        << QStringList{"1.0 -> outside", "2.0/b.bin"} << QStringList{"2.0"} << QStringList{"2.0/b.bin"} << true;
}

// The releases of one item, by handle from the install directory: everything in the item's
// directory that a version could name, but what `keep` names, and nothing else.
void tst_deletedir::itemReleasesOnly()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, keep);
    QFETCH(QStringList, left);
    QFETCH(bool, itemStays);
    const QString install = makeInstallDir();
    const QString outside = tmp->filePath("outside");
    QVERIFY(TestEnv::writeFile(outside + "/keep.txt", "keep"));
    for (const QString &entry : entries) {
        // section() returns the whole entry when there is no arrow, so "1.0 -> outside" gives
        // "1.0" and "notes.txt" stays itself. The text after the arrow is not read; links always
        // lead to the outside directory.
        const QString path = install + "/5/" + entry.section(" -> ", 0, 0);
        if (entry.contains(" -> "))
            QVERIFY(QDir().mkpath(install + "/5") && QFile::link(outside, path));
        else if (entry.endsWith('/'))
            QVERIFY(QDir().mkpath(path));
        else
            QVERIFY(TestEnv::writeFile(path, "x"));
    }

    QCOMPARE(RemoveItemReleasesInside(install, 5, keep), true);
    QCOMPARE(QFileInfo::exists(install + "/5"), itemStays);
    // An item directory that should be gone is not listed; the check before this one tells a
    // removed directory from one left empty.
    QCOMPARE(itemStays ? TestEnv::listTree(install + "/5") : QStringList(), left);
    QCOMPARE(TestEnv::listTree(outside), QStringList{"keep.txt"});
    QVERIFY(QFile::exists(install + "/versionConfig.ini"));
}

void tst_deletedir::swapsDuringTheWalkNeverLeadOutside_data()
{
    QTest::addColumn<QString>("through");
    QTest::newRow("DeleteDir") << "DeleteDir";
    QTest::newRow("RemoveTreeInside") << "RemoveTreeInside";
    QTest::newRow("RemoveItemReleasesInside") << "RemoveItemReleasesInside";
}

// Another process swaps directories of the release being removed, the release itself and
// its item directory for links to a sentinel tree outside, and back, as fast as it can while
// the walk runs. Whatever it catches, the walk removes links as links and never what they
// lead to.
void tst_deletedir::swapsDuringTheWalkNeverLeadOutside()
{
#if !defined(Q_OS_UNIX) || PORTABLE_BUILD()
    QSKIP(LinkSwapper::PathWalkSkip);
#else
    QFETCH(QString, through);
    const bool fromRoot = through != "DeleteDir";
    const quint32 seed = LinkSwapper::seedFromEnvironment(2111);
    const QString install = makeInstallDir();
    const QString outside = tmp->filePath("outside");
    // The names d0 to d19 match those in the release, so a walk that looks up a child by path
    // after a swap would find a real directory outside and not just fail.
    for (int i = 0; i < 20; ++i)
        QVERIFY(TestEnv::writeFile(outside + QString("/d%1/f").arg(i), "sentinel"));
    QVERIFY(TestEnv::writeFile(outside + "/f", "sentinel"));
    const QStringList sentinel = TestEnv::listTree(outside);
    const QString hold = install + "/held";
    QVERIFY(QDir().mkpath(hold));

    int swaps = 0;
    for (int round = 0; round < 25; ++round) {
        const QString release = install + "/5/1.0";
        // DeleteDir starts from the parent the caller names; the others from the root.
        QStringList swapped{release};
        if (fromRoot)
            swapped << install + "/5";
        // Each round builds 20 directories with 8 files each, 160 in all, and offers 40 of their
        // paths for swapping besides the release and, where it applies, the item directory.
        for (int d = 0; d < 20; ++d) {
            const QString directory = release + QString("/d%1").arg(d);
            for (int f = 0; f < 8; ++f)
                QVERIFY(TestEnv::writeFile(directory + QString("/sub/f%1").arg(f), "r"));
            swapped << directory << directory + "/sub";
        }
        // Swapping starts only once the tree is built, since the writes above go by path and could
        // be led outside. Adding the round number gives 25 consecutive seeds from one base.
        LinkSwapper swapper(swapped, outside, hold, seed + quint32(round));
        swapper.start();
        // Return values are ignored: a swap may rightly make a walk give up or miss something.
        // Only the state of the outside tree decides the test.
        if (through == "RemoveTreeInside")
            RemoveTreeInside(install, {"5", "1.0"});
        else if (through == "RemoveItemReleasesInside")
            RemoveItemReleasesInside(install, 5, {});
        else
            DeleteDir(release, install);
        // Must come before the outside tree is listed and before the cleanup, which also goes by
        // path and could otherwise be caught by a swap.
        swapper.stop();
        swaps += swapper.swaps();
        QCOMPARE(TestEnv::listTree(outside), sentinel);
        // Clean up whatever the swaps kept from the walk, for the next round.
        QDir(install + "/5").removeRecursively();
    }
    // Logged and not asserted, because the number of swaps that land during a walk depends on
    // timing.
    qInfo() << "swaps during the walks:" << swaps;
    for (const QString &file : sentinel)
        QCOMPARE(TestEnv::readFile(outside + "/" + file), QByteArray("sentinel"));
#endif
}

QTEST_GUILESS_MAIN(tst_deletedir)
#include "tst_deletedir.moc"
