// The agent as its parent sees it: the command line, the standard streams and the CPU it
// takes while idle. Each case runs a private copy of the built agent, so that no config.ini
// beside the build output reaches it, against a service on 127.0.0.1 that is stored in
// the install directory before the start.

#include "cversionmanager.h"
#include "fakehttpserver.h"
#include "logtext.h"
#include "parentchannel.h"
#include "platform.h"
#include "releasebuilder.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace Releases;

namespace {

const QByteArray ServicePath = "/release-version/product";
constexpr int StartTimeoutMs = 30000; // generous: sanitizer builds start slowly

// Puts the write end of a pipe on the child's stdout in place of QProcess's own channel.
// QProcess makes this process ignore SIGPIPE, and an ignored signal stays ignored across
// exec; the child gets the default back, as under a parent that never touched it.
class ProcessWithStdout : public QProcess
{
public:
    int stdoutFd = -1;

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    ProcessWithStdout() { setChildProcessModifier([this] { prepareChild(); }); }
#else
protected:
    void setupChildProcess() override { prepareChild(); }
#endif

private:
    // Runs in the child between fork and exec.
    void prepareChild()
    {
        ::signal(SIGPIPE, SIG_DFL);
        if (stdoutFd >= 0)
            ::dup2(stdoutFd, STDOUT_FILENO);
    }
};

// CPU time (user + system) the process has used so far, in seconds.
double cpuSeconds(qint64 pid)
{
    const QByteArray stat = TestEnv::readFile(QString("/proc/%1/stat").arg(pid));
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble(); // utime, stime
    return ticks / double(sysconf(_SC_CLK_TCK));
}

} // namespace

class tst_process : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void commandLine_data();
    void commandLine();
    void idleCpu_data();
    void idleCpu();
    void statusWordsBackToBack_data();
    void statusWordsBackToBack();
    void streamsCarryOnlyWhatTheyShould();
    void closedStdoutDoesNotEndAgent();
    void oneAgentPerInstallDirectory_data();
    void oneAgentPerInstallDirectory();
    void logEscapes_data();
    void logEscapes();
    void networkTextStaysOnItsLine_data();
    void networkTextStaysOnItsLine();
    void loneAgentWithoutItsLock_data();
    void loneAgentWithoutItsLock();

private:
    void seedService(const QJsonObject &installed = QJsonObject(), bool force = false);
    // A reply that offers exactly what is installed: nothing to fetch, so with the force
    // flag set the agent answers with "force".
    void serveNothingNew();
    void startAgent(QProcess &agent, const QStringList &args = {"main", "7", "<install>"},
                    const QString &workingDirectory = QString());
    bool waitForQuery();

    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<FakeHttpServer> server;
    QString binary;
    QString install;
    QString work;
};

void tst_process::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    binary = tmp->filePath("bin/software_upgrade");
    install = tmp->filePath("install");
    work = tmp->filePath("work");
    QVERIFY(QDir().mkpath(tmp->filePath("bin")));
    QVERIFY(QDir().mkpath(work));
    QVERIFY(QFile::copy(AGENT_BINARY, binary));
    QVERIFY(QFileInfo(binary).isExecutable());

    server = std::make_unique<FakeHttpServer>();
    QVERIFY(server->listen());
    // Not a usable reply: the agent logs it and idles until the next tick, ten minutes on.
    server->setRoute(ServicePath, FakeHttpServer::Behaviour{}.body("not json"));
}

void tst_process::cleanup()
{
    server.reset();
    tmp.reset();
}

void tst_process::seedService(const QJsonObject &installed, bool force)
{
    QSettings ini(install + "/versionConfig.ini", QSettings::IniFormat);
    ini.setValue("URL/url", server->url(ServicePath).toString());
    if (!installed.isEmpty())
        ini.setValue("versionManager/version", QString::fromUtf8(QJsonDocument(installed).toJson()));
    if (force)
        ini.setValue("versionManager/force", true);
}

void tst_process::serveNothingNew()
{
    const QJsonObject release{{"softwareId", 5}, {"version", "1.0"}, {"versionType", "normal"}};
    seedService(QJsonObject{{"versions", QJsonArray{release}}}, true);
    QJsonObject offered = offer(5, "1.0", "normal", server->url("/policy.json").toString(), 11);
    offered.insert("softwareTag", "app");
    server->setRoute(ServicePath, FakeHttpServer::Behaviour{}.body(replyText(
                                      {offered}, server->url(ServicePath).toString(), server->url("/callback").toString())));
}

void tst_process::startAgent(QProcess &agent, const QStringList &args, const QString &workingDirectory)
{
    QStringList resolved = args;
    resolved.replaceInStrings("<install>", install);
    agent.setWorkingDirectory(workingDirectory.isEmpty() ? work : workingDirectory);
    agent.start(binary, resolved);
    QVERIFY2(agent.waitForStarted(StartTimeoutMs), qPrintable(agent.errorString()));
}

bool tst_process::waitForQuery()
{
    return QTest::qWaitFor([&] { return !server->requestsFor(ServicePath).isEmpty(); }, StartTimeoutMs);
}

void tst_process::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("query"); // empty: the agent must exit with -1 at once

    QTest::newRow("no arguments") << QStringList{} << QByteArray();
    QTest::newRow("one argument") << QStringList{"main"} << QByteArray();
    QTest::newRow("two arguments") << QStringList{"main", "7"} << QByteArray();
    QTest::newRow("three arguments")
        << QStringList{"main", "7", "<install>"} << QByteArray("productId=7&branch=main&profile=prod");
    QTest::newRow("empty profile")
        << QStringList{"main", "7", "<install>", ""} << QByteArray("productId=7&branch=main&profile=prod");
    QTest::newRow("profile given")
        << QStringList{"main", "7", "<install>", "beta"} << QByteArray("productId=7&branch=main&profile=beta");
    QTest::newRow("product letters")
        << QStringList{"main", "abc", "<install>"} << QByteArray("productId=0&branch=main&profile=prod");
    QTest::newRow("product digits then letters")
        << QStringList{"main", "12abc", "<install>"} << QByteArray("productId=0&branch=main&profile=prod");
    QTest::newRow("product number")
        << QStringList{"main", "42", "<install>"} << QByteArray("productId=42&branch=main&profile=prod");
    QTest::newRow("empty branch, utf-8 profile")
        << QStringList{"", "42", "<install>", QString::fromUtf8("b\xC3\xA9ta")}
        << QByteArray("productId=42&branch=&profile=b%C3%A9ta");
}

void tst_process::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, query);
    seedService();
    const QStringList before = TestEnv::listTree(tmp->path());

    QProcess agent;
    startAgent(agent, args);
    if (query.isEmpty()) {
        QVERIFY(agent.waitForFinished(StartTimeoutMs));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 255);
        QCOMPARE(agent.readAllStandardOutput(), QByteArray());
        QCOMPARE(agent.readAllStandardError(), QByteArray());
        QCOMPARE(TestEnv::listTree(tmp->path()), before);
        QVERIFY(server->requests().isEmpty());
        return;
    }

    QVERIFY(waitForQuery());
    QCOMPARE(server->requestsFor(ServicePath).first().query, query);
    QCOMPARE(agent.state(), QProcess::Running);
    QCOMPARE(agent.readAllStandardOutput(), QByteArray());
    agent.kill();
    agent.waitForFinished();
}

void tst_process::idleCpu_data()
{
    QTest::addColumn<QString>("stdinMode");
    QTest::newRow("stdin at end of file") << "eof";
    QTest::newRow("stdin is the null device") << "null";
    QTest::newRow("parent keeps writing") << "writing";
}

void tst_process::idleCpu()
{
    QFETCH(QString, stdinMode);
    seedService();
    QProcess agent;
    if (stdinMode == "null")
        agent.setStandardInputFile(QProcess::nullDevice());
    startAgent(agent);
    if (stdinMode == "eof")
        agent.closeWriteChannel();
    QVERIFY(waitForQuery());

    QTimer writer;
    connect(&writer, &QTimer::timeout, &agent, [&] { agent.write("status please\n"); });
    if (stdinMode == "writing")
        writer.start(50);

    // The bound is on CPU used over a fixed stretch of wall time, so the stretch itself is
    // the measurement: an event loop spinning on its standard input fills all of it.
    const double before = cpuSeconds(agent.processId());
    QVERIFY(before >= 0);
    QElapsedTimer window;
    window.start();
    QVERIFY(QTest::qWaitFor([&] { return window.hasExpired(3000); }, 10000));
    const double used = cpuSeconds(agent.processId()) - before;
    writer.stop();

    QVERIFY2(used < 0.3, qPrintable(QString("%1 s of CPU in 3 s").arg(used)));
    QCOMPARE(agent.state(), QProcess::Running);
    QCOMPARE(agent.readAllStandardOutput(), QByteArray());
    agent.kill();
    agent.waitForFinished();
}

void tst_process::statusWordsBackToBack_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("force twice") << QStringList{"force", "force"} << QByteArray("forceforce");
    QTest::newRow("success then force") << QStringList{"Update_Success", "force"}
                                        << QByteArray("Update_Successforce");
}

void tst_process::statusWordsBackToBack()
{
    QFETCH(QStringList, words);
    QFETCH(QByteArray, expected);
    // This test executable, run again as a child that only writes the words (see main).
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), QStringList{"--write-words"} + words);
    QVERIFY(child.waitForFinished(StartTimeoutMs));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput(), expected);
}

void tst_process::streamsCarryOnlyWhatTheyShould()
{
    serveNothingNew();
    QProcess agent;
    startAgent(agent);
    QVERIFY(waitForQuery());
    QByteArray out;
    QTRY_COMPARE_WITH_TIMEOUT(out += agent.readAllStandardOutput(), QByteArray("force"), StartTimeoutMs);
    agent.kill();
    agent.waitForFinished();
    QCOMPARE(agent.readAllStandardOutput(), QByteArray());
    QCOMPARE(server->requests().size(), 1); // nothing was pending, so nothing was fetched

    // Every diagnostic line: "<time> <level> <file>:<line> <function>: <message>".
    const QRegularExpression form(
        "^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (debug|info|warning|critical|fatal) "
        "(\\S+):(\\d+) (\\S.*?): (.*)$");
    const QStringList lines = QString::fromUtf8(agent.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    bool queryLogged = false;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = form.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QVERIFY2(QDateTime::fromString(m.captured(1), "yyyy-MM-ddThh:mm:ss.zzz").isValid(), qPrintable(line));
        queryLogged |= m.captured(6).contains(server->url(ServicePath).toString() + "?productId=7");
    }
    QVERIFY(queryLogged);
}

void tst_process::closedStdoutDoesNotEndAgent()
{
#if PORTABLE_BUILD()
    QSKIP("input on stdin is read and thrown away only on the POSIX side, and that is how this test sees "
          "the agent run on after the word; the portable side stops watching stdin at its first input");
#endif
    serveNothingNew();
    int fds[2];
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    ::close(fds[0]); // nobody will ever read: writing the word raises SIGPIPE by default

    ProcessWithStdout agent;
    agent.stdoutFd = fds[1];
    startAgent(agent);
    ::close(fds[1]);
    QVERIFY(waitForQuery());

    // The callback address is stored while the reply is handled, and the word is written
    // before the agent returns to its event loop.
    const QByteArray callback = server->url("/callback").toString().toUtf8();
    QVERIFY(QTest::qWaitFor([&] { return TestEnv::readFile(install + "/versionConfig.ini").contains(callback); },
                            StartTimeoutMs));
    // Far more than a pipe holds: all of it is taken only if the agent's event loop runs on
    // after the write.
    agent.write(QByteArray(4 * 1024 * 1024, 'x'));
    QTRY_COMPARE_WITH_TIMEOUT(agent.bytesToWrite(), qint64(0), StartTimeoutMs);
    QCOMPARE(agent.state(), QProcess::Running);
    agent.kill();
    agent.waitForFinished();
}

void tst_process::oneAgentPerInstallDirectory_data()
{
    QTest::addColumn<QString>("form");            // the install directory as the later agents get it
    QTest::addColumn<QString>("workingDirectory"); // relative to the temporary root
    QTest::newRow("absolute") << "<install>" << "work";
    QTest::newRow("trailing slash") << "<install>/" << "work";
    QTest::newRow("dot") << "." << "install";
    QTest::newRow("relative") << "install" << ".";
    QTest::newRow("through a parent") << "../install/" << "work";
    QTest::newRow("backslashes") << "<install-backslashes>\\" << "work";
}

// A second agent on a directory that a live agent works on touches nothing and sends no query;
// once the first is killed, a third starts working at once.
void tst_process::oneAgentPerInstallDirectory()
{
    QFETCH(QString, form);
    QFETCH(QString, workingDirectory);
    form.replace("<install-backslashes>", QString(install).replace('/', '\\'));
    form.replace("<install>", install);
    const QString cwd = QDir(tmp->path()).filePath(workingDirectory);
    seedService();

    QProcess first;
    startAgent(first);
    QVERIFY(waitForQuery());
    // The first agent has handled its reply once its progress file says so.
    QVERIFY(QTest::qWaitFor(
        [&] { return TestEnv::readFile(install + "/software_upgrade.progress.json").contains("\"idle\""); },
        StartTimeoutMs));
    const QStringList files = TestEnv::listTree(install);
    const QByteArray settings = TestEnv::readFile(install + "/versionConfig.ini");

    QProcess second;
    startAgent(second, {"main", "7", form}, cwd);
    QByteArray secondLog;
    const QByteArray waiting = "another agent, process id " + QByteArray::number(first.processId()) + " ";
    QVERIFY2(QTest::qWaitFor([&] { return (secondLog += second.readAllStandardError()).contains(waiting); },
                             StartTimeoutMs),
             secondLog.constData());
    QCOMPARE(TestEnv::listTree(install), files);
    QCOMPARE(TestEnv::readFile(install + "/versionConfig.ini"), settings);

    first.kill();
    QVERIFY(first.waitForFinished());
    QProcess third;
    startAgent(third, {"main", "7", form}, cwd);
    QTRY_COMPARE_WITH_TIMEOUT(server->requestsFor(ServicePath).size(), 2, StartTimeoutMs);

    QCOMPARE(second.state(), QProcess::Running);
    second.kill();
    third.kill();
    QVERIFY(second.waitForFinished() && third.waitForFinished());
    secondLog += second.readAllStandardError();
    QCOMPARE(secondLog.count(waiting), 1);
    QVERIFY2(!secondLog.contains("?productId="), secondLog.constData());
    QCOMPARE(server->requestsFor(ServicePath).size(), 2);
    QCOMPARE(TestEnv::listTree(install), files);
}

void tst_process::logEscapes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");

    QTest::newRow("line ends and tab") << "a\nb\r\nc\td" << "a\\nb\\r\\nc\\td";
    QTest::newRow("terminal escape, NUL and DEL") << QString::fromLatin1("\x1b[2J\0x\x7f", 7) << "\\x1b[2J\\x00x\\x7f";
    QTest::newRow("C1 next-line and Unicode line separator")
        << QString::fromUtf8("a\u0085b\u2028c\u2029") << "a\\x85b\\u2028c\\u2029";
    QTest::newRow("letters and backslashes stay") << QString::fromUtf8("K\u00e4se C:\\x \u540d") << QString::fromUtf8("K\u00e4se C:\\x \u540d");
}

void tst_process::logEscapes()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(EscapedForLog(text), logged);
}

void tst_process::networkTextStaysOnItsLine_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value"); // <fake> stands for a whole fake log line
    QTest::addColumn<QString>("escaped");

    QTest::newRow("policy address") << "policyUrl" << "http://127.0.0.1:1/p\n<fake>/policy.json"
                                    << "url = http://127.0.0.1:1/p\\n2026-";
    QTest::newRow("unusable version") << "version" << "x/\r\n<fake>" << "unusable version x/\\r\\n2026-";
}

// Text from the network must not start log lines of its own: here it tries to make one
// that reads as a finished download.
void tst_process::networkTextStaysOnItsLine()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, escaped);

    const QString fake = "2026-12-17T00:00:00.000 debug cversionmanager_queue.cpp:1 fake: download_success";
    QJsonObject offered = offer(5, "1.0", "", server->url("/policy.json").toString(), 11);
    offered.insert(field, QString(value).replace("<fake>", fake));
    seedService();
    server->setRoute(ServicePath, FakeHttpServer::Behaviour{}.body(replyText(
                                      {offered}, server->url(ServicePath).toString(), server->url("/callback").toString())));
    QProcess agent;
    startAgent(agent);

    // The message that carries the text, up to where the text's own line break was.
    const QString message = escaped.left(escaped.indexOf('\\'));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT((log += QString::fromUtf8(agent.readAllStandardError())).contains(message),
                             StartTimeoutMs);
    agent.kill();
    agent.waitForFinished();
    log += QString::fromUtf8(agent.readAllStandardError());

    for (const QString &line : log.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(!line.startsWith("2026-12-17T00:00:00.000"), qPrintable(line));
    QVERIFY2(log.contains(escaped), qPrintable(log));
}

void tst_process::loneAgentWithoutItsLock_data()
{
    QTest::addColumn<QString>("installDir"); // the argument
    QTest::addColumn<QString>("readOnly");   // made read-only for the agent
    QTest::newRow("read-only install directory") << "<install>" << "<install>";
    // Its files are those of the root directory, where the lock cannot be made either.
    QTest::newRow("empty install directory") << "" << "/";
}

// An agent alone on its directory that cannot make its lock file there works without it,
// as agents did before there was a lock: it asks the service at once.
void tst_process::loneAgentWithoutItsLock()
{
    QFETCH(QString, installDir);
    QFETCH(QString, readOnly);
    installDir.replace("<install>", install);
    readOnly.replace("<install>", install);
    const QString builtInHost = QUrl(DefaultServiceAddress()).host();
    if (installDir.isEmpty() && builtInHost != "127.0.0.1" && builtInHost != "localhost")
        QSKIP("the built-in service address is not on this machine");
    seedService();

    QString program = binary;
    QStringList arguments{"main", "7", installDir};
    if (::geteuid() == 0) {
        // Root may write anywhere: the directory is made read-only in a mount namespace of
        // the agent's own.
        const QString mount = "mount -o bind,ro \"$0\" \"$0\"";
        QProcess probe;
        probe.start("unshare", {"-m", "sh", "-c", mount, readOnly});
        if (!probe.waitForFinished(StartTimeoutMs) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            QSKIP("cannot make a directory read-only in a private mount namespace");
        arguments = QStringList{"-m", "sh", "-c", mount + " && exec \"$@\"", readOnly, binary} + arguments;
        program = "unshare";
    } else if (readOnly != "/") {
        QVERIFY(QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    QProcess agent;
    agent.setWorkingDirectory(work);
    agent.start(program, arguments);
    QVERIFY2(agent.waitForStarted(StartTimeoutMs), qPrintable(agent.errorString()));

    // The empty directory's service address is the built-in one, which the agent logs.
    const QByteArray query = installDir.isEmpty() ? (DefaultServiceAddress() + "?productId=7").toUtf8()
                                                  : server->url(ServicePath).toString().toUtf8() + "?productId=7";
    QByteArray log;
    const bool asked = QTest::qWaitFor(
        [&] {
            return (log += agent.readAllStandardError()).contains(query)
                   && (installDir.isEmpty() || !server->requestsFor(ServicePath).isEmpty());
        },
        StartTimeoutMs);
    agent.kill();
    agent.waitForFinished();
    if (readOnly != "/")
        QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY2(asked, log.constData());
    const QString lockFile = (installDir.isEmpty() ? QString() : installDir) + "/software_upgrade.lock";
    QVERIFY2(log.contains("cannot create the lock file " + lockFile.toUtf8() + " ("), log.constData());
    QVERIFY(!QFileInfo::exists(lockFile));
    if (!installDir.isEmpty())
        QCOMPARE(server->requestsFor(ServicePath).size(), 1);
}

// Run as "--write-words WORD..." the executable is the child of statusWordsBackToBack: it
// leaves without flushing anything, so only what WriteToParent itself delivered arrives.
int main(int argc, char *argv[])
{
    if (argc >= 2 && std::strcmp(argv[1], "--write-words") == 0) {
        for (int i = 2; i < argc; ++i)
            WriteToParent(argv[i]);
        std::_Exit(0);
    }
    QCoreApplication app(argc, argv);
    tst_process test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_process.moc"
