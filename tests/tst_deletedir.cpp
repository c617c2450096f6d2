// DeleteDir removes release directories chosen from a service reply, so it runs on real
// trees here: what it leaves behind (hidden files, the install directory, link targets)
// matters as much as what it removes.

#include "deletedir.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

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
    void hiddenEntryKeepsItsDirectory_data();
    void hiddenEntryKeepsItsDirectory();
    void linksAreRemovedNotFollowed();

private:
    // install/ holds the version file, so it is never empty; releases live in install/<id>/<version>.
    QString makeInstallDir();

    std::unique_ptr<QTemporaryDir> tmp;
};

void tst_deletedir::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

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
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(install));
    const bool result = DeleteDir(QString());
    QDir::setCurrent(previous);
    QCOMPARE(result, false);
    QVERIFY(QFile::exists(install + "/versionConfig.ini"));
}

void tst_deletedir::nothingToRemove_data()
{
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
    QCOMPARE(TestEnv::readFile(tmp->filePath("install/versionConfig.ini")), QByteArray("[URL]\nurl=x\n"));
}

void tst_deletedir::removesTreeAndEmptyParents_data()
{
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
    for (const char *file : {"app.bin", "bin/lib/a.so", "bin/lib/B.so", "bin/x/y/z/deep.txt", "Data/readme"})
        QVERIFY(TestEnv::writeFile(release + "/" + QString(file), TestEnv::randomBytes(64, 1)));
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

void tst_deletedir::hiddenEntryKeepsItsDirectory_data()
{
    QTest::addColumn<QString>("hidden"); // relative to the release directory

    QTest::newRow("hidden file at top") << ".keep";
    QTest::newRow("hidden file nested") << "bin/.keep";
    QTest::newRow("hidden directory") << ".cache/data";
}

void tst_deletedir::hiddenEntryKeepsItsDirectory()
{
    QFETCH(QString, hidden);
    const QString install = makeInstallDir();
    const QString release = install + "/5/1.0";
    QVERIFY(TestEnv::writeFile(release + "/app.bin", "a"));
    QVERIFY(TestEnv::writeFile(release + "/bin/tool", "t"));
    QVERIFY(TestEnv::writeFile(release + "/" + hidden, "h"));

    QCOMPARE(DeleteDir(release), false);
    // Visible files are gone; the hidden entry and every directory above it stay.
    QCOMPARE(TestEnv::listTree(install), QStringList({"5/1.0/" + hidden, "versionConfig.ini"}));
}

void tst_deletedir::linksAreRemovedNotFollowed()
{
    const QString install = makeInstallDir();
    const QString release = install + "/5/1.0";
    const QString outside = tmp->filePath("outside");
    QVERIFY(TestEnv::writeFile(outside + "/keep.txt", "keep"));
    QVERIFY(TestEnv::writeFile(outside + "/sub/keep2.txt", "keep2"));
    QVERIFY(TestEnv::writeFile(release + "/app.bin", "a"));
    QVERIFY(QFile::link(outside, release + "/dirlink"));
    QVERIFY(QFile::link(outside + "/keep.txt", release + "/filelink"));

    QCOMPARE(DeleteDir(release), true);
    QVERIFY(!QFileInfo::exists(install + "/5"));
    QCOMPARE(TestEnv::listTree(outside), QStringList({"keep.txt", "sub/keep2.txt"}));
    QCOMPARE(TestEnv::readFile(outside + "/keep.txt"), QByteArray("keep"));
}

QTEST_GUILESS_MAIN(tst_deletedir)
#include "tst_deletedir.moc"
