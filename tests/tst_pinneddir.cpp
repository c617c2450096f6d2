// What PinnedDir promises, checked against whichever of its two sides the build compiled: the
// walk by descriptor of POSIX systems, or the walk by path that a Windows build and a build
// with SOFTWARE_UPGRADE_PORTABLE take. Each case plants what a local process could leave in
// the way (a link to a tree outside, a dangling link, a FIFO, a file where a directory is
// expected) and checks that nothing outside is read, written or made, whichever side runs.

#include "pinneddir.h"
#include "platform.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

const QByteArray Sentinel = "sentinel, outside";
const QByteArray Content = "the file's own bytes";

} // namespace

class tst_pinneddir : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void openRoot_data();
    void openRoot();
    void sub_data();
    void sub();
    void kinds_data();
    void kinds();
    void openFile_data();
    void openFile();
    void rename_data();
    void rename();
    void walk_data();
    void walk();
    void remove_data();
    void remove();
    void invalidDoesNothing();

private:
    // Puts `what` at root/`name`: "file", "directory", "link to file", "link to directory",
    // "dangling link" (each link leading to the tree outside the root), "fifo", or "full
    // directory": one holding a hidden file, a FIFO and a directory with a file and a link to
    // the tree outside.
    void plant(const QString &what, const QString &name);
    // Every file outside the root with its bytes, and every name there.
    QStringList outsideNow() const;

    std::unique_ptr<QTemporaryDir> tmp;
    QString rootPath;
    QString outside;
    QStringList outsideBefore;
};

void tst_pinneddir::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    rootPath = tmp->filePath("root");
    outside = tmp->filePath("outside");
    QVERIFY(QDir().mkpath(rootPath));
    QVERIFY(TestEnv::writeFile(outside + "/file", Sentinel));
    QVERIFY(TestEnv::writeFile(outside + "/dir/inner", Sentinel));
    outsideBefore = outsideNow();
}

void tst_pinneddir::plant(const QString &what, const QString &name)
{
    const QString path = rootPath + "/" + name;
    if (what == "file")
        QVERIFY(TestEnv::writeFile(path, Content));
    else if (what == "directory")
        QVERIFY(QDir().mkpath(path));
    else if (what == "link to file")
        QVERIFY(QFile::link(outside + "/file", path));
    else if (what == "link to directory")
        QVERIFY(QFile::link(outside + "/dir", path));
    else if (what == "dangling link")
        QVERIFY(QFile::link(outside + "/made-through-the-link", path));
    else if (what == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (what == "full directory") {
        QVERIFY(TestEnv::writeFile(path + "/.hidden", Content));
        QVERIFY(TestEnv::writeFile(path + "/inner/f", Content));
        QVERIFY(QFile::link(outside + "/dir", path + "/inner/link"));
        QCOMPARE(::mkfifo(QFile::encodeName(path + "/fifo").constData(), 0600), 0);
    } else if (what != "nothing")
        QFAIL(qPrintable("no such thing to plant: " + what));
}

QStringList tst_pinneddir::outsideNow() const
{
    QStringList state;
    for (const QString &file : TestEnv::listTree(outside))
        state << file + "=" + QString::fromLatin1(TestEnv::readFile(outside + "/" + file));
    return state;
}

void tst_pinneddir::openRoot_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("valid");

    QTest::newRow("a directory") << "directory" << true;
    // The directory the agent was given may be reached through a link.
    QTest::newRow("a link to a directory") << "link to directory" << true;
    QTest::newRow("a file") << "file" << false;
    QTest::newRow("a fifo") << "fifo" << false;
    QTest::newRow("nothing") << "nothing" << false;
}

void tst_pinneddir::openRoot()
{
    QFETCH(QString, planted);
    QFETCH(bool, valid);
    plant(planted, "r");

    QString why;
    const PinnedDir root = PinnedDir::openRoot(rootPath + "/r", why);

    QCOMPARE(root.isValid(), valid);
    if (valid) {
        QCOMPARE(root.path(), rootPath + "/r");
        QVERIFY2(why.isEmpty(), qPrintable(why));
    } else {
        QVERIFY(why.startsWith(rootPath + "/r"));
    }
}

void tst_pinneddir::sub_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("missing");
    QTest::addColumn<QString>("why"); // the end of the reason, when invalid

    QTest::newRow("a directory") << "directory" << "d" << false << true << false << "";
    QTest::newRow("missing") << "nothing" << "d" << false << false << true << "does not exist";
    QTest::newRow("missing, made") << "nothing" << "d" << true << true << false << "";
    QTest::newRow("a file") << "file" << "d" << true << false << false << "is not a directory";
    QTest::newRow("a link to a directory") << "link to directory" << "d" << true << false << false << "is a link";
    QTest::newRow("a dangling link, to be made") << "dangling link" << "d" << true << false << false << "is a link";
    QTest::newRow("a fifo") << "fifo" << "d" << true << false << false << "is not a directory";
    QTest::newRow("the parent") << "nothing" << ".." << true << false << false << "not a directory name";
    QTest::newRow("itself") << "nothing" << "." << true << false << false << "not a directory name";
    QTest::newRow("two levels") << "directory" << "d/e" << true << false << false << "not a directory name";
    QTest::newRow("a backslash") << "nothing" << "d\\e" << true << false << false << "not a directory name";
    QTest::newRow("no name") << "nothing" << "" << true << false << false << "not a directory name";
}

void tst_pinneddir::sub()
{
    QFETCH(QString, planted);
    QFETCH(QString, name);
    QFETCH(bool, create);
    QFETCH(bool, valid);
    QFETCH(bool, missing);
    QFETCH(QString, why);
    plant(planted, name.section('/', 0, 0));
    QString rootWhy;
    const PinnedDir root = PinnedDir::openRoot(rootPath, rootWhy);
    QVERIFY2(root.isValid(), qPrintable(rootWhy));

    QString reason;
    bool wasMissing = !missing;
    const PinnedDir child = root.sub(name, create, reason, &wasMissing);

    QCOMPARE(child.isValid(), valid);
    QCOMPARE(wasMissing, missing);
    if (valid) {
        QCOMPARE(child.path(), rootPath + "/" + name);
        QVERIFY(QFileInfo(child.path()).isDir());
        QVERIFY(child.again().isValid());
        QCOMPARE(child.again().path(), child.path());
    } else {
        QVERIFY2(reason.endsWith(why), qPrintable(reason));
    }
    QCOMPARE(outsideNow(), outsideBefore);
}

void tst_pinneddir::kinds_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("size");

    QTest::newRow("a file") << "file" << int(PinnedDir::File) << qint64(Content.size());
    QTest::newRow("a directory") << "directory" << int(PinnedDir::Directory) << qint64(-1);
    QTest::newRow("a link to a file") << "link to file" << int(PinnedDir::Link) << qint64(-1);
    QTest::newRow("a link to a directory") << "link to directory" << int(PinnedDir::Link) << qint64(-1);
    QTest::newRow("a dangling link") << "dangling link" << int(PinnedDir::Link) << qint64(-1);
    QTest::newRow("a fifo") << "fifo" << int(PinnedDir::Other) << qint64(-1);
    QTest::newRow("nothing") << "nothing" << int(PinnedDir::Missing) << qint64(-1);
}

// What an entry is, and its size, are its own: a link is a link whatever it leads to. Every
// entry is listed, hidden ones too.
void tst_pinneddir::kinds()
{
    QFETCH(QString, planted);
    QFETCH(int, kind);
    QFETCH(qint64, size);
    plant(planted, "e");
    QVERIFY(TestEnv::writeFile(rootPath + "/.hidden", Content));
    QString why;
    const PinnedDir root = PinnedDir::openRoot(rootPath, why);
    QVERIFY2(root.isValid(), qPrintable(why));

    QCOMPARE(int(root.kindOf("e")), kind);
    QCOMPARE(root.fileSize("e"), size);
    QStringList expected{".hidden"};
    if (planted != "nothing")
        expected << "e";
    QStringList entries = root.entries();
    entries.sort();
    QCOMPARE(entries, expected);
}

void tst_pinneddir::openFile_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QByteArray>("after"); // the entry's bytes after the open; unread when not a file

    const int read = int(QIODevice::ReadOnly);
    const int write = int(QIODevice::WriteOnly);
    const int readWrite = int(QIODevice::ReadWrite);
    const int newOnly = int(QIODevice::ReadWrite | QIODevice::NewOnly);
    QTest::newRow("a file, to read") << "file" << read << true << Content;
    QTest::newRow("a file, to write: never truncated") << "file" << write << true << Content;
    QTest::newRow("a file, to read and write") << "file" << readWrite << true << Content;
    QTest::newRow("a file, only if new") << "file" << newOnly << false << Content;
    QTest::newRow("nothing, to read") << "nothing" << read << false << QByteArray();
    QTest::newRow("nothing, to write: made") << "nothing" << readWrite << true << QByteArray();
    QTest::newRow("nothing, only if new: made") << "nothing" << newOnly << true << QByteArray();
    QTest::newRow("a link to a file, to read") << "link to file" << read << false << QByteArray();
    QTest::newRow("a link to a file, to write") << "link to file" << readWrite << false << QByteArray();
    QTest::newRow("a dangling link, to write") << "dangling link" << readWrite << false << QByteArray();
    QTest::newRow("a dangling link, only if new") << "dangling link" << newOnly << false << QByteArray();
    QTest::newRow("a directory, to read") << "directory" << read << false << QByteArray();
    QTest::newRow("a fifo, to read") << "fifo" << read << false << QByteArray();
    QTest::newRow("a fifo, to write") << "fifo" << readWrite << false << QByteArray();
}

// A file is opened only as a regular file at that very name: never through a link, never
// emptied by the open, and a FIFO in its place neither blocks the open nor is opened.
void tst_pinneddir::openFile()
{
    QFETCH(QString, planted);
    QFETCH(int, mode);
    QFETCH(bool, opens);
    QFETCH(QByteArray, after);
    plant(planted, "f");
    QString why;
    const PinnedDir root = PinnedDir::openRoot(rootPath, why);
    QVERIFY2(root.isValid(), qPrintable(why));

    QFile file;
    const bool opened = root.openFile("f", file, QIODevice::OpenMode(mode), why);

    QVERIFY2(opened == opens, qPrintable(why));
    if (opened) {
        QCOMPARE(file.size(), qint64(after.size()));
        file.close();
        QCOMPARE(int(root.kindOf("f")), int(PinnedDir::File));
        QCOMPARE(TestEnv::readFile(rootPath + "/f"), after);
    } else {
        QVERIFY(!why.isEmpty());
        QVERIFY(!file.isOpen());
        if (planted == "file")
            QCOMPARE(TestEnv::readFile(rootPath + "/f"), after);
    }
    QCOMPARE(outsideNow(), outsideBefore);
}

void tst_pinneddir::rename_data()
{
    QTest::addColumn<QString>("atTarget");
    QTest::addColumn<bool>("moved");

    QTest::newRow("to a free name") << "nothing" << true;
    QTest::newRow("over a file") << "file" << true;
    QTest::newRow("onto a directory") << "directory" << false;
}

// A file moves to its name in another directory, replacing a file there.
void tst_pinneddir::rename()
{
    QFETCH(QString, atTarget);
    QFETCH(bool, moved);
    QVERIFY(TestEnv::writeFile(rootPath + "/from/f", "new bytes"));
    QVERIFY(QDir().mkpath(rootPath + "/to"));
    plant(atTarget, "to/f");
    QString why;
    const PinnedDir root = PinnedDir::openRoot(rootPath, why);
    const PinnedDir from = root.sub("from", false, why);
    const PinnedDir to = root.sub("to", false, why);
    QVERIFY2(from.isValid() && to.isValid(), qPrintable(why));

    QCOMPARE(from.rename("f", to, "f", why), moved);
    if (moved) {
        QCOMPARE(int(from.kindOf("f")), int(PinnedDir::Missing));
        QCOMPARE(TestEnv::readFile(rootPath + "/to/f"), QByteArray("new bytes"));
    } else {
        QVERIFY(!why.isEmpty());
        QCOMPARE(TestEnv::readFile(rootPath + "/from/f"), QByteArray("new bytes"));
    }
    QCOMPARE(outsideNow(), outsideBefore);
}

void tst_pinneddir::walk_data()
{
    QTest::addColumn<QString>("names"); // joined by '/'
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("missing");

    QTest::newRow("no names: the directory itself") << "" << false << true << false;
    QTest::newRow("there") << "a/b" << false << true << false;
    QTest::newRow("missing below") << "a/b/c/d" << false << false << true;
    QTest::newRow("missing below, made") << "a/b/c/d" << true << true << false;
    QTest::newRow("a link on the way") << "a/link/c" << false << false << false;
    QTest::newRow("a link on the way, to be made beyond") << "a/link/c" << true << false << false;
    QTest::newRow("a file on the way") << "a/file/c" << true << false << false;
}

// Each level is a step of sub(): a walk ends at the first that fails and makes nothing past
// it, and a link on the way leads nowhere.
void tst_pinneddir::walk()
{
    QFETCH(QString, names);
    QFETCH(bool, create);
    QFETCH(bool, valid);
    QFETCH(bool, missing);
    plant("directory", "a/b");
    plant("link to directory", "a/link");
    plant("file", "a/file");
    QString why;
    const PinnedDir root = PinnedDir::openRoot(rootPath, why);
    QVERIFY2(root.isValid(), qPrintable(why));
    const QStringList before = TestEnv::listTree(rootPath);

    bool wasMissing = !missing;
    const QStringList steps = names.isEmpty() ? QStringList() : names.split('/');
    const PinnedDir end = root.walk(steps, create, why, &wasMissing);

    QCOMPARE(end.isValid(), valid);
    QCOMPARE(wasMissing, missing);
    if (valid) {
        QCOMPARE(end.path(), names.isEmpty() ? rootPath : rootPath + "/" + names);
        QVERIFY(QFileInfo(end.path()).isDir());
    } else {
        QVERIFY(!why.isEmpty());
        QCOMPARE(TestEnv::listTree(rootPath), before);
    }
    QCOMPARE(outsideNow(), outsideBefore);
}

void tst_pinneddir::remove_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("how"); // "file", "empty directory" or "tree"
    QTest::addColumn<bool>("removed");

    QTest::newRow("a file, as a file") << "file" << "file" << true;
    QTest::newRow("a link to a file, as a file: the link") << "link to file" << "file" << true;
    QTest::newRow("a link to a directory, as a file: the link") << "link to directory" << "file" << true;
    QTest::newRow("a dangling link, as a file") << "dangling link" << "file" << true;
    QTest::newRow("a fifo, as a file") << "fifo" << "file" << true;
    QTest::newRow("a directory, as a file: refused") << "directory" << "file" << false;
    QTest::newRow("nothing, as a file") << "nothing" << "file" << false;
    QTest::newRow("an empty directory") << "directory" << "empty directory" << true;
    QTest::newRow("a full directory, as an empty one: refused") << "full directory" << "empty directory" << false;
    QTest::newRow("a link to a directory, as a directory: refused") << "link to directory" << "empty directory" << false;
    QTest::newRow("a file, as a directory: refused") << "file" << "empty directory" << false;
    QTest::newRow("a full directory, as a tree") << "full directory" << "tree" << true;
    QTest::newRow("a link to a directory, as a tree: the link") << "link to directory" << "tree" << true;
    QTest::newRow("a file, as a tree") << "file" << "tree" << true;
    QTest::newRow("nothing, as a tree: gone already") << "nothing" << "tree" << true;
}

// Each removal takes the entry at the name as what it is: a link goes as itself, whatever it
// leads to, and nothing outside is ever reached through one.
void tst_pinneddir::remove()
{
    QFETCH(QString, planted);
    QFETCH(QString, how);
    QFETCH(bool, removed);
    plant(planted, "e");
    QString why;
    const PinnedDir root = PinnedDir::openRoot(rootPath, why);
    QVERIFY2(root.isValid(), qPrintable(why));
    const PinnedDir::Kind before = root.kindOf("e");

    const bool result = how == "file" ? root.removeFile("e") : how == "tree" ? root.removeTree("e") : root.removeEmptyDir("e");

    QCOMPARE(result, removed);
    QCOMPARE(int(root.kindOf("e")), int(removed ? PinnedDir::Missing : before));
    QCOMPARE(outsideNow(), outsideBefore);
}

// A directory that could not be opened refuses every operation and touches nothing.
void tst_pinneddir::invalidDoesNothing()
{
    plant("file", "f");
    plant("directory", "d");
    QString why;
    const PinnedDir missing = PinnedDir::openRoot(rootPath + "/missing", why);
    const PinnedDir root = PinnedDir::openRoot(rootPath, why);
    QVERIFY(root.isValid());

    auto refusesAll = [&](const PinnedDir &dir) {
        QVERIFY(!dir.isValid());
        QVERIFY(!dir.again().isValid());
        QVERIFY(!dir.sub("d", true, why).isValid());
        QVERIFY(!dir.walk({}, true, why).isValid());
        QCOMPARE(dir.entries(), QStringList());
        QCOMPARE(int(dir.kindOf("f")), int(PinnedDir::Missing));
        QCOMPARE(dir.fileSize("f"), qint64(-1));
        QFile file;
        QVERIFY(!dir.openFile("new", file, QIODevice::ReadWrite, why));
        QVERIFY(!dir.removeFile("f"));
        QVERIFY(!dir.removeEmptyDir("d"));
        QVERIFY(!dir.removeTree("d"));
        QVERIFY(!dir.rename("f", root, "g", why));
        QVERIFY(!root.rename("f", dir, "g", why));
        QVERIFY(!dir.sync(why));
    };
    refusesAll(missing);
    refusesAll(PinnedDir());
    QCOMPARE(TestEnv::listTree(rootPath), QStringList({"f"}));
    QVERIFY(QFileInfo(rootPath + "/d").isDir());
    QVERIFY(!QFileInfo::exists(rootPath + "/missing"));

    QVERIFY2(root.sync(why), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_pinneddir)
#include "tst_pinneddir.moc"
