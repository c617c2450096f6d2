// The lock that keeps one agent per install directory: a lock left by a killed agent is taken
// over at once, a live agent's lock never, however old it is. Each case starts from a real lock
// file, left by a helper process (this executable, see main) that took the lock and was
// killed, and then changes in it what the case is about: the process id, the machine or the
// boot it names, or its age.

#include "filesizelimit.h"
#include "instancelock.h"
#include "logcapture.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

constexpr int StartTimeoutMs = 30000; // generous: sanitizer builds start slowly

bool setAge(const QString &path, int seconds)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly)
           && file.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime);
}

} // namespace

class tst_instancelock : public QObject
{
    Q_OBJECT

private slots:
    void leftBehind_data();
    void leftBehind();
    void heldByAnotherProcess();
    void removalLockLeftBehind();
    void holderNamedAMomentLater();
    void cannotBeCreated_data();
    void cannotBeCreated();

private:
    // Starts a helper that takes the lock on `dir`; returns its process id, or 0.
    qint64 startHolder(QProcess &holder, const QString &dir);
    // Leaves the lock file of a holder killed with SIGKILL in `dir`.
    bool leaveKilledHoldersLock(const QString &dir);
};

qint64 tst_instancelock::startHolder(QProcess &holder, const QString &dir)
{
    holder.start(QCoreApplication::applicationFilePath(), {"--hold-lock", dir});
    if (!holder.waitForStarted(StartTimeoutMs))
        return 0;
    const bool held = QTest::qWaitFor([&] { return holder.peek(5) == "held\n" || holder.state() != QProcess::Running; },
                                      StartTimeoutMs);
    return held && holder.state() == QProcess::Running ? holder.processId() : 0;
}

bool tst_instancelock::leaveKilledHoldersLock(const QString &dir)
{
    QProcess holder;
    if (startHolder(holder, dir) == 0)
        return false;
    holder.kill(); // SIGKILL: the lock file stays
    return holder.waitForFinished(StartTimeoutMs);
}

void tst_instancelock::leftBehind_data()
{
    QTest::addColumn<QString>("pid");   // whose process id the file names: killed, self (alive, this program), parent
    QTest::addColumn<QString>("place"); // here, renamed (this machine under another host name), elsewhere
    QTest::addColumn<bool>("otherBoot");
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("taken");

    QTest::newRow("agent killed") << "killed" << "here" << false << 0 << true;
    QTest::newRow("agent alive") << "self" << "here" << false << 0 << false;
    QTest::newRow("agent alive, lock a day old") << "self" << "here" << false << 86400 << false;
    QTest::newRow("process id reused by another program") << "parent" << "here" << false << 0 << true;
    QTest::newRow("process id reused after a reboot") << "self" << "here" << true << 0 << true;
    QTest::newRow("this machine renamed since") << "killed" << "renamed" << false << 0 << true;
    // Its agent cannot be seen from here and may be alive: the lock is never taken over.
    QTest::newRow("another machine") << "killed" << "elsewhere" << false << 86400 << false;
    // Cut short between its creation and its first write: nobody can tell whose it is.
    QTest::newRow("names no process, just made") << "none" << "here" << false << 0 << false;
    QTest::newRow("names no process, two minutes old") << "none" << "here" << false << 120 << true;
}

void tst_instancelock::leftBehind()
{
    QFETCH(QString, pid);
    QFETCH(QString, place);
    QFETCH(bool, otherBoot);
    QFETCH(int, ageSeconds);
    QFETCH(bool, taken);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = InstanceLock::path(dir.path());

    QVERIFY(leaveKilledHoldersLock(dir.path()));
    QVERIFY(QFileInfo::exists(path));

    // pid, program, host name, machine id, boot id: one a line.
    QList<QByteArray> lines = TestEnv::readFile(path).split('\n');
    QVERIFY(lines.size() >= 3);
    if (pid == "self")
        lines[0] = QByteArray::number(QCoreApplication::applicationPid());
    else if (pid == "parent")
        lines[0] = QByteArray::number(qint64(::getppid()));
    if (place != "here")
        lines[2] = "host-" + place.toLatin1();
    if (place == "renamed" && (lines.size() < 4 || lines[3].isEmpty()))
        QSKIP("no machine id here: a renamed machine cannot be told from another one");
    if (place == "elsewhere" && lines.size() >= 4)
        lines[3] = "0123456789abcdef0123456789abcdef";
    if (otherBoot) {
        if (lines.size() < 5 || lines[4].isEmpty())
            QSKIP("no boot id here");
        lines[4] = "00000000-0000-0000-0000-000000000000";
    }
    QVERIFY(TestEnv::writeFile(path, pid == "none" ? QByteArray() : lines.join('\n')));
    QVERIFY(setAge(path, ageSeconds));
    const QByteArray before = TestEnv::readFile(path);

    InstanceLock lock(dir.path());
    QCOMPARE(lock.acquire(), taken);
    QCOMPARE(lock.isHeld(), taken);
    if (taken)
        QCOMPARE(TestEnv::readFile(path).split('\n').first(), QByteArray::number(QCoreApplication::applicationPid()));
    else
        QCOMPARE(TestEnv::readFile(path), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"software_upgrade.lock"});
}

void tst_instancelock::heldByAnotherProcess()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess holder;
    const qint64 holderPid = startHolder(holder, dir.path());
    QVERIFY(holderPid > 0);

    InstanceLock lock(dir.path());
    {
        LogCapture log;
        QVERIFY(!lock.acquire());
        QVERIFY(!lock.acquire());
        // However long it has been held.
        QVERIFY(setAge(InstanceLock::path(dir.path()), 86400));
        QVERIFY(!lock.acquire());
        QCOMPARE(log.messages(),
                 QStringList{QString("another agent, process id %1 (%2 on %3), works on %4; waiting for it")
                                 .arg(QString::number(holderPid),
                                      QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                                      QSysInfo::machineHostName(), dir.path())});
    }

    holder.kill();
    QVERIFY(holder.waitForFinished(StartTimeoutMs));
    LogCapture log;
    QVERIFY(lock.acquire());
    QVERIFY(lock.acquire());
    QCOMPARE(log.messages(), QStringList{"took over the install directory " + dir.path()});
}

// QLockFile clears a stale lock under a second lock file; an agent killed after it cleared the
// stale one and before it took its own leaves only that second file.
void tst_instancelock::removalLockLeftBehind()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = InstanceLock::path(dir.path());
    QVERIFY(leaveKilledHoldersLock(dir.path()));
    QVERIFY(QFile::rename(path, path + ".rmlock"));

    InstanceLock lock(dir.path());
    QVERIFY(lock.acquire());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"software_upgrade.lock"});
}

// Two agents started at the same instant: the second finds the lock file before the first has
// written its name into it. The one line it logs must still name the first.
void tst_instancelock::holderNamedAMomentLater()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = InstanceLock::path(dir.path());
    QVERIFY(leaveKilledHoldersLock(dir.path()));
    QList<QByteArray> lines = TestEnv::readFile(path).split('\n');
    lines[0] = QByteArray::number(QCoreApplication::applicationPid()); // a live holder: this process
    QVERIFY(TestEnv::writeFile(path, QByteArray()));

    std::thread namer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TestEnv::writeFile(path, lines.join('\n'));
    });
    InstanceLock lock(dir.path());
    LogCapture log;
    const bool taken = lock.acquire();
    namer.join();
    QVERIFY(!taken);
    QCOMPARE(log.messages().size(), 1);
    QVERIFY2(log.messages().first().startsWith(
                 QString("another agent, process id %1 ").arg(QCoreApplication::applicationPid())),
             qPrintable(log.messages().first()));
}

void tst_instancelock::cannotBeCreated_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("reason"); // as the log line gives it
    QTest::newRow("a directory in its place") << "directory" << "a directory is in its place";
    QTest::newRow("full disk") << "full" << "it cannot be written; the disk may be full";
    QTest::newRow("read-only directory") << "read-only" << "no permission to write there, or a read-only file system";
    QTest::newRow("no directory can be made") << "file on the way" << "the directory is missing and cannot be made";
}

// A lone agent whose lock file cannot be made at all works without it, as agents did before
// there was a lock, says so once, and takes the lock as soon as it can.
void tst_instancelock::cannotBeCreated()
{
    QFETCH(QString, cause);
    QFETCH(QString, reason);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QString dir = root.path();
    if (cause == "directory") {
        QVERIFY(QDir().mkpath(InstanceLock::path(dir)));
    } else if (cause == "read-only") {
        if (::geteuid() == 0)
            QSKIP("root writes into a read-only directory; tst_process makes one with a read-only mount");
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else if (cause == "file on the way") {
        QVERIFY(TestEnv::writeFile(root.filePath("file"), "x"));
        dir = root.filePath("file/install");
    }

    InstanceLock lock(dir);
    {
        LogCapture log;
        // No file may grow: every write fails, as on a full disk.
        std::unique_ptr<FileSizeLimit> full;
        if (cause == "full") {
            full = std::make_unique<FileSizeLimit>(0);
            QVERIFY(full->active());
        }
        const bool first = lock.acquire();
        const bool second = lock.acquire();
        full.reset();
        QVERIFY(first);
        QVERIFY(second);
        QVERIFY(!lock.isHeld());
        QCOMPARE(log.messages(), QStringList{QString("cannot create the lock file %1 (%2); working on %3 without it")
                                                 .arg(InstanceLock::path(dir), reason, dir)});
    }
    if (cause == "file on the way")
        return;

    // Once it can be made, the next call takes it.
    if (cause == "directory")
        QVERIFY(QDir(InstanceLock::path(dir)).removeRecursively());
    else if (cause == "read-only")
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    LogCapture log;
    QVERIFY(lock.acquire());
    QVERIFY(lock.isHeld());
    QCOMPARE(log.messages(), QStringList{"took over the install directory " + dir});
}

// Run as "--hold-lock DIR" the executable is the helper: it takes the lock and keeps it until
// it is killed.
int main(int argc, char *argv[])
{
    if (argc >= 3 && std::strcmp(argv[1], "--hold-lock") == 0) {
        QCoreApplication app(argc, argv);
        InstanceLock lock(QString::fromLocal8Bit(argv[2]));
        if (!lock.acquire())
            return 1;
        std::fputs("held\n", stdout);
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    QCoreApplication app(argc, argv);
    tst_instancelock test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_instancelock.moc"
