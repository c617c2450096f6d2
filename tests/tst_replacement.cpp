// Whole update cycles that replace an installed release: the release being replaced stays on
// disk and recorded until its successor is recorded, a failed cycle leaves it in place, and a
// successful one ends with the same version file and tree as removing it first would. Policies,
// files and the callback come from a local HTTP server; the agent runs in this process.

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/stagedtarget.h"
#include "inifile.h"
#include "fakehttpserver.h"
#include "logcapture.h"
#include "managerfixture.h"
#include "releasebuilder.h"
#include "testenv.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <QLockFile>
#include <QSaveFile>

#ifdef Q_OS_LINUX
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using Behaviour = FakeHttpServer::Behaviour;

using namespace Releases;

namespace {

constexpr int CycleTimeoutMs = 60000; // generous: sanitizer builds on a loaded machine
const QByteArray ServicePath = "/release-version/product";

// The id as the offer spells it: a text id stays text in the server's paths.
QString idText(const QJsonObject &software)
{
    const QJsonValue id = software.value("softwareId");
    return id.isString() ? id.toString() : QString::number(id.toInt());
}

QByteArray oldPayload(const QString &release) { return "old " + release.toUtf8() + "\n"; }

#ifdef Q_OS_LINUX
// Kills a process with SIGKILL the moment an entry is removed from one of the watched
// directories (with `name`, only that entry): a kill at a chosen step of a removal, as a
// power cut or the system would deal it, with no help from the process.
class KillOnRemoval
{
public:
    KillOnRemoval(const QStringList &directories, const QString &name) : name(QFile::encodeName(name))
    {
        fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        for (const QString &directory : directories)
            inotify_add_watch(fd, QFile::encodeName(directory).constData(), IN_DELETE);
        watcher = std::thread([this] { watch(); });
    }
    ~KillOnRemoval()
    {
        stopping = true;
        watcher.join();
        ::close(fd);
    }
    void arm(qint64 processId) { pid = processId; }
    bool fired() const { return killed; }

private:
    void watch()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stopping && !killed) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got && !killed;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (name.isEmpty() || (event->len > 0 && name == event->name)) {
                    while (pid == 0 && !stopping)
                        std::this_thread::yield();
                    killed = pid != 0 && ::kill(pid_t(pid), SIGKILL) == 0;
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    const QByteArray name;
    int fd = -1;
    std::atomic<qint64> pid{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> killed{false};
    std::thread watcher;
};
#endif
QByteArray newPayload(const QString &release) { return "new " + release.toUtf8() + "\n"; }

} // namespace

class tst_replacement : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void endStateAsBefore_data();
    void endStateAsBefore();
    void oldReleaseStaysOnFailure_data();
    void oldReleaseStaysOnFailure();
    void roomForBoth_data();
    void roomForBoth();
    void parentWritesSurvive_data();
    void parentWritesSurvive();
    void failedReleaseLeavesNothing_data();
    void failedReleaseLeavesNothing();
    void itemRemovalKeepsUnfinishedFiles();
    void killSafety_data();
    void killSafety();
    void killDuringRemoval_data();
    void killDuringRemoval();

private:
    void seed(const QJsonObject &installed, const QStringList &extraFiles = QStringList());
    // Serves every offered release's policy and its one file, f.txt. `statedSize` is the size
    // the policy gives (undefined: the file's, null: none); `signer`, when not 0, signs the
    // policy.
    void serve(const QJsonArray &softwares, const QJsonValue &statedSize = QJsonValue::Undefined, int signer = 0);
    QByteArray reply(QJsonArray softwares, const QString &serviceUrl = "http://127.0.0.1/svc") const;
    bool runCycle(const QJsonArray &softwares);
    // Serves release 49/<version> with the files a.txt and b.txt; b.txt corrupt when `broken`.
    void serveTwoFiles(const QString &version, bool broken);
    // The version file and every file of the install directory with its content, with the
    // server's port taken out.
    QByteArray snapshot() const;
    // The files below the install directory that belong to releases.
    QStringList releaseFiles() const;
};

void tst_replacement::init()
{
    setUpManager();
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
}

void tst_replacement::cleanup()
{
    tearDownManager();
}

// The installed releases, each with its file, and files a client left in the install directory.
void tst_replacement::seed(const QJsonObject &installed, const QStringList &extraFiles)
{
    seedInstalled(installed, oldPayload);
    for (const QString &path : extraFiles)
        QVERIFY(TestEnv::writeFile(install + "/" + path, "left by the client\n"));
}

void tst_replacement::serve(const QJsonArray &softwares, const QJsonValue &statedSize, int signer)
{
    for (const QJsonValue &value : softwares) {
        const QJsonObject software = value.toObject();
        const QString release = idText(software) + "/" + software.value("version").toString();
        const QByteArray payload = newPayload(release);
        QJsonObject file{{"path", "f.txt"},
                         {"md5", QString::fromLatin1(TestEnv::md5Hex(payload))},
                         {"sha256", QString::fromLatin1(TestEnv::sha256Hex(payload))}};
        if (!statedSize.isNull())
            file.insert("size", statedSize.isUndefined() ? QJsonValue(payload.size()) : statedSize);
        const QJsonObject policy{{"softwareId", software.value("softwareId").toInt()},
                                 {"version", software.value("version").toString()},
                                 {"files", QJsonArray{file}},
                                 {"actions", QJsonArray{QJsonObject{{"run", release}}}}};
        const QByteArray base = "/p/" + release.toUtf8() + "/";
        const QByteArray policyText = QJsonDocument(policy).toJson();
        server->setRoute(base + "policy.json", Behaviour{}.body(policyText));
        if (signer != 0) {
            server->setRoute(base + "policy.json.sig",
                             Behaviour{}.body(TestEnv::signer(signer).sign(policyText).toBase64() + "\n"));
        }
        server->setRoute(base + "f.txt", Behaviour{}.body(payload));
    }
}

QByteArray tst_replacement::reply(QJsonArray softwares, const QString &serviceUrl) const
{
    for (int i = 0; i < softwares.size(); ++i) {
        QJsonObject software = softwares.at(i).toObject();
        const QString release = idText(software) + "/" + software.value("version").toString();
        software.insert("policyUrl", server->url("/p/" + release + "/policy.json").toString());
        softwares.replace(i, software);
    }
    return replyText(softwares, serviceUrl, server->url("/cb").toString());
}

bool tst_replacement::runCycle(const QJsonArray &softwares)
{
    probe->handleReply(reply(softwares));
    return QTest::qWaitFor([&] { return probe->idle(); }, CycleTimeoutMs);
}

QByteArray tst_replacement::snapshot() const
{
    QByteArray text = "[versionConfig.ini]\n" + TestEnv::readFile(g_versionConfigPath) + "[tree]\n";
    for (const QString &path : TestEnv::listTree(install)) {
        if (path != "versionConfig.ini")
            text += path.toUtf8() + ": " + TestEnv::readFile(install + "/" + path);
    }
    return text.replace(server->url().toString().toUtf8(), "http://127.0.0.1:PORT");
}

QStringList tst_replacement::releaseFiles() const
{
    return TestEnv::listTree(install).filter(QRegularExpression("^\\d+/"));
}

// The cases of the reply handling, each run to the end of its cycle. The version file and the
// tree must stay what they were when a replaced release went before its successor was
// fetched: the fixtures hold what that order gave.
void tst_replacement::endStateAsBefore_data()
{
    QTest::addColumn<QJsonObject>("installed");
    QTest::addColumn<QJsonObject>("forceRecord");
    QTest::addColumn<QJsonArray>("softwares");
    QTest::addColumn<QStringList>("extraFiles");
    // Removals listed before the reply came, as a removal cut short by a kill or a file in
    // use leaves them.
    QTest::addColumn<QJsonArray>("removals");
    QTest::addColumn<QString>("fixture");

    const QJsonObject none;
    const QStringList noFiles;
    const QJsonArray noRemovals;
    const QJsonObject replaceable = installedOf({record(12, "1.0", "force"), record(12, "0.9"), record(13, "2.0")});
    const QJsonArray replacing{offer(12, "2.0", "force"), offer(12, "0.9"), offer(13, "2.0")};
    const QJsonArray current12{QJsonObject{{"softwareId", 12}, {"version", "1.0"}}};
    const QJsonArray current49{QJsonObject{{"softwareId", 49}, {"version", "3"}}};

    QTest::newRow("first run") << none << none
        << QJsonArray{offer(1, "1.0"), offer(2, "2.0", "force")} << noFiles << noRemovals << "first-run";
    QTest::newRow("forced replacement wipes the item") << replaceable << none << replacing
        << QStringList{"12/notes.txt", "12/1.0/extra/x.txt"} << noRemovals << "forced-replacement";
    QTest::newRow("forced replacement drops isAll") << replaceable << QJsonObject{{"isAll", true}} << replacing
        << noFiles << noRemovals << "forced-replacement-isall";
    QTest::newRow("forced ids are merged") << replaceable << QJsonObject{{"softwareId", QJsonArray{5, 12}}}
        << replacing << noFiles << noRemovals << "forced-ids-merged";
    QTest::newRow("forced release already installed") << installedOf({record(12, "1.0", "force")}) << none
        << QJsonArray{offer(12, "1.0", "force")} << noFiles << noRemovals << "forced-installed";
    QTest::newRow("forced offer over an ordinary install") << installedOf({record(12, "1.0")}) << none
        << QJsonArray{offer(12, "1.0", "force")} << noFiles << noRemovals << "forced-over-ordinary";
    QTest::newRow("forced replacement empties the records") << installedOf({record(12, "1.0", "force")}) << none
        << QJsonArray{offer(12, "2.0", "force"), offer(13, "1.0", "force")} << noFiles << noRemovals
        << "forced-empties";
    QTest::newRow("forced replacement with two successors")
        << installedOf({record(12, "1.0", "force"), record(12, "0.9")}) << none
        << QJsonArray{offer(12, "2.0", "force"), offer(12, "3.0")} << noFiles << noRemovals << "forced-two-successors";
    QTest::newRow("obsolete release") << installedOf({record(12, "1.0"), record(13, "1.0")}) << none
        << QJsonArray{offer(13, "1.0")} << noFiles << noRemovals << "obsolete";
    QTest::newRow("obsolete release in use") << installedOf({record(12, "1.0"), record(13, "1.0")}, current12)
        << none << QJsonArray{offer(13, "1.0")} << noFiles << noRemovals << "obsolete-in-use";
    QTest::newRow("two obsolete records in a row")
        << installedOf({record(12, "1.0"), record(12, "1.1"), record(13, "1.0")}) << none
        << QJsonArray{offer(13, "1.0")} << noFiles << noRemovals << "two-obsolete";
    QTest::newRow("versions are text") << installedOf({record(12, "1.1")}) << none
        << QJsonArray{offer(12, "1.10")} << noFiles << noRemovals << "versions-text";
    QTest::newRow("text softwareId reads as 0") << installedOf({record(0, "1.0"), record(7, "1.0")}) << none
        << QJsonArray{offer("7", "1.0")} << noFiles << noRemovals << "text-id";
    QTest::newRow("ordinary replacement") << installedOf({record(49, "3"), record(50, "1")}) << none
        << QJsonArray{offer(49, "4"), offer(50, "1")} << QStringList{"49/3/bin/tool.sh"} << noRemovals
        << "ordinary-replacement";
    QTest::newRow("ordinary replacement of a release in use") << installedOf({record(49, "3")}, current49) << none
        << QJsonArray{offer(49, "4")} << noFiles << noRemovals << "ordinary-replacement-in-use";
    QTest::newRow("withdrawn beside a replacement")
        << installedOf({record(48, "1"), record(49, "3"), record(50, "1")}) << none
        << QJsonArray{offer(49, "4"), offer(50, "1")} << noFiles << noRemovals << "withdrawn-beside-replacement";
    // A removal that failed, and a later reply that offered the release again: it was
    // recorded again before the list came to be finished, and stays.
    QTest::newRow("listed release recorded again") << installedOf({record(49, "3"), record(50, "1")}) << none
        << QJsonArray{offer(49, "3"), offer(50, "1")} << noFiles
        << QJsonArray{QJsonObject{{"softwareId", 49}, {"version", "3"}}} << "listed-recorded-again";
    QTest::newRow("listed item, a release of it recorded again") << installedOf({record(49, "3")}) << none
        << QJsonArray{offer(49, "3")} << QStringList{"49/2/old.txt"}
        << QJsonArray{QJsonObject{{"softwareId", 49}, {"keep", QJsonArray{"4"}}}} << "listed-item-recorded-again";
}

void tst_replacement::endStateAsBefore()
{
    QFETCH(QJsonObject, installed);
    QFETCH(QJsonObject, forceRecord);
    QFETCH(QJsonArray, softwares);
    QFETCH(QStringList, extraFiles);
    QFETCH(QJsonArray, removals);
    QFETCH(QString, fixture);

    seed(installed, extraFiles);
    if (!forceRecord.isEmpty())
        ConfigManager::SetNeedforceVersion(forceRecord);
    if (!removals.isEmpty())
        ConfigManager::SetReleaseRemovals(removals);
    serve(softwares);
    QVERIFY(runCycle(softwares));

    const QString path = QString(REPLACEMENT_FIXTURES) + "/" + fixture + ".txt";
    if (qEnvironmentVariableIsSet("WRITE_REPLACEMENT_FIXTURES"))
        QVERIFY(TestEnv::writeFile(path, snapshot()));
    // Line by line, so that a failure names the first line that differs.
    const QStringList actual = QString::fromUtf8(snapshot()).split('\n');
    const QStringList expected = QString::fromUtf8(TestEnv::readFile(path)).split('\n');
    for (int i = 0; i < qMax(actual.size(), expected.size()); ++i) {
        const QString got = actual.value(i, "<end>");
        const QString want = expected.value(i, "<end>");
        QVERIFY2(got == want,
                 qPrintable(QString("line %1 of %2.txt: \"%3\", not \"%4\"").arg(i + 1).arg(fixture, got, want)));
    }
}

// A cycle that fails to bring the successor leaves the replaced release recorded and whole;
// the next successful one replaces it.
void tst_replacement::oldReleaseStaysOnFailure_data()
{
    QTest::addColumn<QString>("type");    // of the installed and the offered release
    QTest::addColumn<QString>("failure"); // "policy 404", "untrusted key", "digest"
    QTest::addColumn<QString>("status");

    for (const QString type : {"force", ""}) {
        const QString kind = type.isEmpty() ? "ordinary replacement" : "forced replacement";
        QTest::addRow("%s, policy 404", qPrintable(kind)) << type << "policy 404" << "policy_download_error";
        QTest::addRow("%s, policy under an untrusted key", qPrintable(kind))
            << type << "untrusted key" << "policy_download_error";
        QTest::addRow("%s, file digest wrong to the retry limit", qPrintable(kind))
            << type << "digest" << "download_error";
    }
}

void tst_replacement::oldReleaseStaysOnFailure()
{
    QFETCH(QString, type);
    QFETCH(QString, failure);
    QFETCH(QString, status);

    seed(installedOf({record(48, "1"), record(49, "3", type)}), {"49/3/bin/tool.sh"});
    const QJsonArray softwares{offer(48, "1"), offer(49, "4", type)};
    const bool signedPolicies = failure == "untrusted key";
    if (signedPolicies)
        probe->setReleaseKeys({TestEnv::signer(1).publicKey()});
    serve(softwares, QJsonValue::Undefined, signedPolicies ? 2 : 0);
    if (failure == "policy 404")
        server->setRoute("/p/49/4/policy.json", Behaviour{}.status(404));
    if (failure == "digest")
        server->setRoute("/p/49/4/f.txt", Behaviour{}.body(newPayload("49/4")).corrupt());
    const QStringList before = releaseFiles();

    QVERIFY(runCycle(softwares));
    QCOMPARE(::status(), status);
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"48/1", "49/3"}));
    QCOMPARE(TestEnv::readFile(install + "/49/3/f.txt"), oldPayload("49/3"));
    QVERIFY(TestEnv::listTree(install).contains("49/3/bin/tool.sh"));
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
    if (failure != "digest")
        QCOMPARE(releaseFiles(), before);

    serve(softwares, QJsonValue::Undefined, signedPolicies ? 1 : 0);
    QVERIFY(runCycle(softwares));
    QCOMPARE(::status(), QString("success"));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"48/1", "49/4"}));
    QCOMPARE(releaseFiles(), (QStringList{"48/1/f.txt", "49/4/f.txt"}));
    QCOMPARE(TestEnv::readFile(install + "/49/4/f.txt"), newPayload("49/4"));
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
}

// The replaced release stays beside its successor unless signed policies prove that the
// successor cannot fit beside it on its volume but can once it is gone. Each item's volume is
// counted on its own, and only with what it will receive. Where the room is short and the old
// release cannot go, the update fails at once and the old release stays.
void tst_replacement::roomForBoth_data()
{
    QTest::addColumn<bool>("signedPolicies");
    QTest::addColumn<QJsonValue>("statedSize"); // undefined: the file's own; null: none
    QTest::addColumn<qint64>("room");           // free on item 49's volume
    QTest::addColumn<bool>("clones");           // whether a copy there may be a clone
    QTest::addColumn<QByteArray>("oldPayload"); // of 49/3/f.txt; 49/4/f.txt has 9 bytes
    QTest::addColumn<bool>("secondItem");       // 50/1 replaced by 50/2 on a volume with no room
    QTest::addColumn<bool>("newFileInPlace");   // 49/4/f.txt there already, as a failed cycle left it
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("lines");             // log lines giving both figures
    QTest::addColumn<bool>("fileRequested");

    const QJsonValue own = QJsonValue::Undefined;
    const QByteArray large = "the release that is installed now\n"; // 34 bytes
    const QByteArray sameSize = "old 49/3\n";                        // as long as the new file
    const qint64 plenty = qint64(1) << 40;
    const QStringList kept{"49/3"};
    QTest::newRow("size fits")
        << false << own << plenty << false << large << false << false << kept << "download_error" << 0 << true;
    QTest::newRow("no size given")
        << false << QJsonValue() << qint64(0) << false << large << false << false << kept << "download_error" << 0
        << true;
    // A host's unsigned claim never costs the working release: the update fails instead.
    QTest::newRow("unsigned size beyond the volume")
        << false << QJsonValue(double(qint64(1) << 50)) << qint64(1000) << false << large << false << false << kept
        << "download_error" << 1 << false;
    QTest::newRow("unsigned size that fits once the old release goes")
        << false << QJsonValue(20) << qint64(5) << false << large << false << false << kept << "download_error" << 1
        << false;
    QTest::newRow("unsigned size beyond 2^63")
        << false << QJsonValue(1e19) << qint64(1000) << false << large << false << false << kept << "download_error"
        << 1 << false;
    QTest::newRow("signed, room once the old release goes")
        << true << own << qint64(5) << false << large << false << false << QStringList() << "download_error" << 1
        << true;
    QTest::newRow("signed, no room even without the old release")
        << true << own << qint64(5) << false << QByteArray("x") << false << false << kept << "download_error" << 1
        << false;
    // Item 49's volume holds its own successor; only item 50's is short.
    QTest::newRow("signed, another item's volume is short")
        << true << own << qint64(16) << false << large << true << false << kept << "download_error" << 1 << true;
    QTest::newRow("signed, the new file is in place already")
        << true << own << qint64(0) << false << large << false << true << QStringList{"49/4"} << "success" << 0
        << false;
    // A file the old release may hold costs nothing only where its copy may be a clone.
    QTest::newRow("signed, a copy from the old release may be a clone")
        << true << own << qint64(5) << true << sameSize << false << false << kept << "download_error" << 0 << true;
    QTest::newRow("signed, a copy from the old release is written whole")
        << true << own << qint64(5) << false << sameSize << false << false << QStringList() << "download_error" << 1
        << true;
}

void tst_replacement::roomForBoth()
{
    QFETCH(bool, signedPolicies);
    QFETCH(QJsonValue, statedSize);
    QFETCH(qint64, room);
    QFETCH(bool, clones);
    QFETCH(QByteArray, oldPayload);
    QFETCH(bool, secondItem);
    QFETCH(bool, newFileInPlace);
    QFETCH(QStringList, records);
    QFETCH(QString, status);
    QFETCH(int, lines);
    QFETCH(bool, fileRequested);

    seedInstalled(secondItem ? installedOf({record(49, "3"), record(50, "1")}) : installedOf({record(49, "3")}),
                  [&](const QString &) { return oldPayload; });
    QJsonArray softwares{offer(49, "4")};
    if (secondItem)
        softwares.append(offer(50, "2"));
    if (signedPolicies)
        probe->setReleaseKeys({TestEnv::signer(1).publicKey()});
    serve(softwares, statedSize, signedPolicies ? 1 : 0);
    // The cycle fails on the file, so what happened to the old release before it shows.
    server->setRoute("/p/49/4/f.txt", Behaviour{}.status(500));
    if (newFileInPlace)
        QVERIFY(TestEnv::writeFile(install + "/49/4/f.txt", newPayload("49/4")));
    manager->setRoomProbe([&](const QString &dir) {
        if (dir.endsWith("/49"))
            return CVersionManager::Room{"/volume-49", room, clones};
        if (dir.endsWith("/50"))
            return CVersionManager::Room{"/volume-50", 0, false};
        return CVersionManager::Room{"/", qint64(1) << 40, false};
    });

    LogCapture log;
    QVERIFY(runCycle(softwares));
    QCOMPARE(::status(), status);
    QStringList expected = records;
    if (secondItem)
        expected << (signedPolicies ? QStringList() : QStringList{"50/1"});
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), expected);
    QCOMPARE(TestEnv::readFile(install + "/49/3/f.txt"), records.contains("49/3") ? oldPayload : QByteArray());
    QCOMPARE(log.count("free in"), lines);
    QCOMPARE(!server->requestsFor("/p/49/4/f.txt").isEmpty(), fileRequested);
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
}

void tst_replacement::parentWritesSurvive_data()
{
    QTest::addColumn<QJsonObject>("installed");
    QTest::addColumn<QJsonArray>("softwares");
    QTest::addColumn<QStringList>("records");

    QTest::newRow("a new release") << QJsonObject() << QJsonArray{offer(49, "4")} << QStringList{"49/4"};
    QTest::newRow("an ordinary replacement")
        << installedOf({record(49, "3"), record(50, "1")}) << QJsonArray{offer(49, "4"), offer(50, "1")}
        << QStringList{"50/1", "49/4"};
    QTest::newRow("a forced replacement")
        << installedOf({record(49, "3", "force"), record(50, "1")}) << QJsonArray{offer(49, "4", "force"), offer(50, "1")}
        << QStringList{"50/1", "49/4"};
}

// The client writes versionConfig.ini too, under the settings class's lock, and keeps
// `currentversions` in the installed-versions object. A client save made while the agent
// records a release, from before the agent reads the object until after, is kept: the
// agent reads under the same lock, so it reads what the client saved.
void tst_replacement::parentWritesSurvive()
{
    QFETCH(QJsonObject, installed);
    QFETCH(QJsonArray, softwares);
    QFETCH(QStringList, records);

    seed(installed);
    serve(softwares);
    const QJsonArray current{QJsonObject{{"softwareId", 49}, {"version", "3"}}};
    const QString file = QFileInfo(g_versionConfigPath).absoluteFilePath();
    // The client: takes the lock as the new file's request comes in (the agent records the
    // release once the file is in), saves a moment later, and lets the lock go.
    std::atomic<bool> locked{false};
    std::thread client;
    connect(server.get(), &FakeHttpServer::requestReceived, this, [&](const FakeHttpServer::Request &request) {
        if (request.path != "/p/49/4/f.txt" || client.joinable())
            return;
        client = std::thread([&] {
            QLockFile lock(file + ".lock");
            if (!lock.lock())
                return;
            locked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            IniText::Map keys = ReadIniFile(file);
            QJsonObject versions = QJsonDocument::fromJson(keys.value("versionManager/version").toString().toUtf8()).object();
            versions.insert("currentversions", current);
            keys.insert("versionManager/version", QString::fromUtf8(QJsonDocument(versions).toJson()));
            keys.insert("client/setting", "kept");
            QSaveFile save(file);
            if (save.open(QIODevice::WriteOnly) && save.write(IniText::write(keys)) >= 0)
                save.commit();
        });
        while (!locked)
            std::this_thread::yield();
    });

    const bool ended = runCycle(softwares);
    if (client.joinable())
        client.join();
    QVERIFY(ended);
    QVERIFY(locked);
    QCOMPARE(::status(), QString("success"));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), records);
    QCOMPARE(ConfigManager::GetsoftwareVersion().value("currentversions").toArray(), current);
    QCOMPARE(ConfigManager::ReadValue(g_versionConfigPath, "client", "setting").toString(), QString("kept"));
}

void tst_replacement::serveTwoFiles(const QString &version, bool broken)
{
    const QByteArray base = "/p/49/" + version.toUtf8() + "/";
    QJsonArray files;
    for (const char *name : {"a.txt", "b.txt"}) {
        const QByteArray payload = QByteArray(name) + " of 49/" + version.toUtf8() + "\n";
        files.append(QJsonObject{{"path", name}, {"md5", QString::fromLatin1(TestEnv::md5Hex(payload))}});
        Behaviour behaviour = Behaviour{}.body(payload);
        if (broken && QByteArray(name) == "b.txt")
            behaviour.corrupt();
        server->setRoute(base + name, behaviour);
    }
    server->setRoute(base + "policy.json", Behaviour{}.body(QJsonDocument(QJsonObject{{"files", files}}).toJson()));
}

void tst_replacement::failedReleaseLeavesNothing_data()
{
    QTest::addColumn<QString>("before");      // how the failed 49/4 came about
    QTest::addColumn<QString>("nextOffer");   // the version the next reply offers
    QTest::addColumn<QStringList>("release49"); // what item 49's directory holds in the end

    const QStringList five{"5/a.txt", "5/b.txt", "notes.txt"};
    QTest::newRow("no longer offered") << "cycle" << "5" << five;
    QTest::newRow("offered again") << "cycle" << "4" << QStringList{"4/a.txt", "4/b.txt", "notes.txt"};
    QTest::newRow("killed after its first file, no longer offered") << "kill" << "5" << five;
    // A version directory the agent did not make is not the agent's to remove.
    QTest::newRow("its directory was there before")
        << "there before" << "5" << QStringList{"4/a.txt", "4/client.txt", "5/a.txt", "5/b.txt", "notes.txt"};
}

// A release whose cycle failed leaves its checked files in its version directory, for the next
// cycle to continue. Once a reply no longer asks for it and it is not recorded, they go, with
// the directory the agent made for them; nothing else of the item goes with them.
void tst_replacement::failedReleaseLeavesNothing()
{
    QFETCH(QString, before);
    QFETCH(QString, nextOffer);
    QFETCH(QStringList, release49);

    seed(installedOf({record(49, "3")}), {"49/notes.txt"});
    if (before == "there before")
        QVERIFY(TestEnv::writeFile(install + "/49/4/client.txt", "the client's"));
    serveTwoFiles("4", true);
    if (before == "kill") {
        // The agent goes while b.txt arrives, a.txt in place: what a kill leaves.
        server->setRoute("/p/49/4/b.txt", Behaviour{}.holdBack());
        probe->handleReply(reply({offer(49, "4")}));
        QVERIFY(QTest::qWaitFor([&] { return !server->requestsFor("/p/49/4/b.txt").isEmpty(); }, CycleTimeoutMs));
        startManager();
    } else {
        QVERIFY(runCycle({offer(49, "4")}));
        QCOMPARE(::status(), QString("download_error"));
    }
    QCOMPARE(TestEnv::readFile(install + "/49/4/a.txt"), QByteArray("a.txt of 49/4\n"));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), QStringList{"49/3"});

    serveTwoFiles("4", false);
    serveTwoFiles("5", false);
    QVERIFY(runCycle({offer(49, nextOffer)}));
    QCOMPARE(::status(), QString("success"));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), QStringList{"49/" + nextOffer});
    QCOMPARE(TestEnv::listTree(install + "/49"), release49);
    QVERIFY(ConfigManager::GetUnrecordedReleases().isEmpty());
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
}

// A forced release replaced all of item 12 and was recorded; the removal of the rest of the
// item was cut short (a file in use), and the item's other successor was then broken off mid-
// transfer. The next reply finishes the removal first: the unfinished file of that successor
// stays, and its transfer continues where it broke off.
void tst_replacement::itemRemovalKeepsUnfinishedFiles()
{
    seed(installedOf({record(12, "2.0", "force")}));
    QVERIFY(TestEnv::writeFile(install + "/12/1.0/f.txt", oldPayload("12/1.0")));
    ConfigManager::SetReleaseRemovals(QJsonArray{QJsonObject{{"softwareId", 12}, {"keep", QJsonArray{"2.0", "3.0"}}}});
    const QByteArray payload = newPayload("12/3.0");
    const QString staged = StagedTarget::stagedPathFor(install, install + "/12/3.0/f.txt");
    QVERIFY(!staged.isEmpty());
    QVERIFY(TestEnv::writeFile(staged, payload.left(4)));
    ConfigManager::SetDownRecord("3.0", "f.txt", "NetworkError = 2", 4, 12);
    const QJsonArray softwares{offer(12, "2.0", "force"), offer(12, "3.0")};
    serve(softwares);

    QVERIFY(runCycle(softwares));
    QCOMPARE(::status(), QString("success"));
    const QList<FakeHttpServer::Request> requests = server->requestsFor("/p/12/3.0/f.txt");
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("Range"), QByteArray("bytes=4-"));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"12/2.0", "12/3.0"}));
    QCOMPARE(releaseFiles(), (QStringList{"12/2.0/f.txt", "12/3.0/f.txt"}));
    QCOMPARE(TestEnv::readFile(install + "/12/3.0/f.txt"), payload);
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
}

// The built agent killed at each step of a successful replacement, then started again: the
// next run ends where an uninterrupted one does, with nothing of the replaced release left.
// A removal cut short is what the record step leaves when the kill comes after its save; the
// rows that cut it short take part of the tree away by hand, as the removal had begun to.
void tst_replacement::killSafety_data()
{
    QTest::addColumn<QString>("killAt");
    QTest::newRow("while the new file arrives") << "transfer";
    QTest::newRow("after the new record, between record and removal") << "record";
    QTest::newRow("mid-removal") << "mid-removal";
    QTest::newRow("after the removal, before the list is cleared") << "removed";
}

void tst_replacement::killSafety()
{
    QFETCH(QString, killAt);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString binary = tmp.filePath("bin/software_upgrade");
    QVERIFY(QDir().mkpath(tmp.filePath("bin")));
    QVERIFY(QFile::copy(AGENT_BINARY, binary));
    const QString reference = tmp.filePath("reference");

    const QJsonObject installed = installedOf({record(49, "3", "force"), record(50, "1")});
    const QJsonArray softwares{offer(49, "4", "force"), offer(50, "1")};
    const QStringList oldTree{"a.txt", "b.txt", "sub/c.txt"};
    const QString serviceUrl = server->url(ServicePath).toString();
    for (const QString &dir : {reference, install}) {
        QSettings ini(dir + "/versionConfig.ini", QSettings::IniFormat);
        ini.setValue("URL/url", serviceUrl);
        ini.setValue("versionManager/version", QString::fromUtf8(QJsonDocument(installed).toJson()));
        ini.sync();
        for (const QString &path : oldTree)
            QVERIFY(TestEnv::writeFile(dir + "/49/3/" + path, oldPayload("49/3")));
        QVERIFY(TestEnv::writeFile(dir + "/50/1/f.txt", oldPayload("50/1")));
    }
    serve(softwares);
    server->setRoute(ServicePath, Behaviour{}.body(reply(softwares, serviceUrl)));

    const auto releaseTree = [](const QString &dir) {
        QStringList tree;
        for (const QString &path : TestEnv::listTree(dir).filter(QRegularExpression("^\\d+/")))
            tree << path + ": " + TestEnv::readFile(dir + "/" + path);
        return tree;
    };
    // Runs the agent on `dir` until `done`, then kills it.
    const auto run = [&](const QString &dir, const std::function<bool(QProcess &)> &done) {
        QProcess agent;
        agent.start(binary, {"main", "7", dir});
        if (!agent.waitForStarted(CycleTimeoutMs))
            return false;
        const bool reached = QTest::qWaitFor([&] { return done(agent); }, CycleTimeoutMs);
        agent.kill();
        agent.waitForFinished(CycleTimeoutMs);
        return reached;
    };
    QByteArray said;
    const auto saysForce = [&](QProcess &agent) {
        said += agent.readAllStandardOutput();
        return said.contains("force");
    };

    QVERIFY(run(reference, saysForce));
    said.clear();
    server->clearRequests();

    if (killAt == "transfer") {
        server->setRoute("/p/49/4/f.txt", Behaviour{}.body(newPayload("49/4")).stallAfter(3));
        QVERIFY(run(install, [&](QProcess &) { return !server->requestsFor("/p/49/4/f.txt").isEmpty(); }));
        QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"49/3", "50/1"}));
        server->setRoute("/p/49/4/f.txt", Behaviour{}.body(newPayload("49/4")));
    } else {
        // The report of the new release is the first thing after its record's save.
        server->setRoute("/cb", Behaviour{}.holdBack());
        QVERIFY(run(install, [&](QProcess &) { return !server->requestsFor("/cb").isEmpty(); }));
        QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"50/1", "49/4"}));
        QCOMPARE(ConfigManager::GetReleaseRemovals().size(), 1);
        QCOMPARE(TestEnv::listTree(install + "/49/3"), oldTree);
        if (killAt == "mid-removal")
            QVERIFY(QFile::remove(install + "/49/3/a.txt"));
        if (killAt == "removed")
            QVERIFY(QDir(install + "/49/3").removeRecursively());
        server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
        server->closeAll();
    }

    QVERIFY(run(install, saysForce));
    QCOMPARE(releaseTree(install), releaseTree(reference));
    QCOMPARE(releaseTree(install), (QStringList{"49/4/f.txt: " + newPayload("49/4"), "50/1/f.txt: " + oldPayload("50/1")}));
    QCOMPARE(QString::fromUtf8(TestEnv::readFile(g_versionConfigPath)),
             QString::fromUtf8(TestEnv::readFile(reference + "/versionConfig.ini")));
}

// The built agent killed at a step of a removal: a withdrawal at reply time, or the item's old
// releases once a forced successor is recorded. Wherever the kill lands, no release is recorded
// whose tree is not whole, the client's files in the item's directory stay as they were, and
// the next run ends where an uninterrupted one does.
void tst_replacement::killDuringRemoval_data()
{
    QTest::addColumn<bool>("forced");      // 12/1.0 replaced by a forced 12/2.0, else withdrawn
    QTest::addColumn<QString>("killWhen"); // "first file" removed, or the release "directory" gone

    QTest::newRow("withdrawal, at the first file removed") << false << "first file";
    QTest::newRow("withdrawal, as the release directory goes") << false << "directory";
    QTest::newRow("forced replacement, at the first file removed") << true << "first file";
    QTest::newRow("forced replacement, as the old release directory goes") << true << "directory";
}

void tst_replacement::killDuringRemoval()
{
#ifndef Q_OS_LINUX
    QSKIP("the kill is dealt from inotify events");
#else
    QFETCH(bool, forced);
    QFETCH(QString, killWhen);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString binary = tmp.filePath("bin/software_upgrade");
    QVERIFY(QDir().mkpath(tmp.filePath("bin")));
    QVERIFY(QFile::copy(AGENT_BINARY, binary));
    const QString reference = tmp.filePath("reference");

    // 12/1.0 is in use, so that the agent says "force" once a reply leaves nothing to fetch.
    const QJsonObject installed = installedOf({record(12, "1.0", forced ? "force" : ""), record(13, "1.0")},
                                              {QJsonObject{{"softwareId", 12}, {"version", "1.0"}}});
    QJsonArray softwares{offer(13, "1.0")};
    if (forced)
        softwares.prepend(offer(12, "2.0", "force"));
    // A tree large enough that a kill dealt at its first removal lands in the middle of it,
    // and the client's own entries beside it.
    QStringList oldTree;
    for (int d = 0; d < 20; ++d) {
        for (int f = 0; f < 100; ++f)
            oldTree << QString("d%1/f%2.txt").arg(d).arg(f);
    }
    const QStringList clientFiles{"12/notes.txt", "12/.staging/cache.db", "12/software_upgrade.staging.txt"};
    const QString serviceUrl = server->url(ServicePath).toString();
    for (const QString &dir : {reference, install}) {
        QSettings ini(dir + "/versionConfig.ini", QSettings::IniFormat);
        ini.setValue("URL/url", serviceUrl);
        ini.setValue("versionManager/version", QString::fromUtf8(QJsonDocument(installed).toJson()));
        ini.sync();
        for (const QString &path : oldTree)
            QVERIFY(TestEnv::writeFile(dir + "/12/1.0/" + path, oldPayload("12/1.0")));
        QVERIFY(TestEnv::writeFile(dir + "/13/1.0/f.txt", oldPayload("13/1.0")));
        for (const QString &path : clientFiles)
            QVERIFY(TestEnv::writeFile(dir + "/" + path, "the client's " + path.toUtf8()));
    }
    serve(softwares);
    server->setRoute(ServicePath, Behaviour{}.body(reply(softwares, serviceUrl)));

    const auto tree = [](const QString &dir) {
        QStringList files;
        for (const QString &path : TestEnv::listTree(dir).filter(QRegularExpression("^\\d+/")))
            files << path + ": " + TestEnv::readFile(dir + "/" + path);
        return files;
    };
    // Runs the agent on `dir` until it says "force", or until `killer` has killed it.
    const auto run = [&](const QString &dir, KillOnRemoval *killer) {
        QProcess agent;
        agent.start(binary, {"main", "7", dir});
        if (!agent.waitForStarted(CycleTimeoutMs))
            return false;
        if (killer)
            killer->arm(agent.processId());
        QByteArray said;
        const bool done = QTest::qWaitFor(
            [&] {
                said += agent.readAllStandardOutput();
                return said.contains("force") || (killer && killer->fired());
            },
            CycleTimeoutMs);
        agent.kill();
        agent.waitForFinished(CycleTimeoutMs);
        return done;
    };

    QVERIFY(run(reference, nullptr));
    QStringList watched{install + "/12/1.0"};
    for (int d = 0; d < 20; ++d)
        watched << install + QString("/12/1.0/d%1").arg(d);
    {
        KillOnRemoval killer(killWhen == "directory" ? QStringList{install + "/12"} : watched,
                             killWhen == "directory" ? "1.0" : QString());
        QVERIFY(run(install, &killer));
        QVERIFY(killer.fired());
    }

    // What the kill left: a release still recorded is whole, and the client's files are as
    // they were.
    const bool recorded = recordKeys(ConfigManager::GetsoftwareVersion()).contains("12/1.0");
    const int left = int(TestEnv::listTree(install + "/12/1.0").size());
    qInfo().noquote() << QString("after the kill: 12/1.0 %1, %2 of its %3 files on disk")
                             .arg(recorded ? "recorded" : "not recorded")
                             .arg(left)
                             .arg(oldTree.size());
    if (recorded)
        QCOMPARE(left, int(oldTree.size()));
    for (const QString &path : clientFiles)
        QCOMPARE(TestEnv::readFile(install + "/" + path), "the client's " + path.toUtf8());

    QVERIFY(run(install, nullptr));
    QCOMPARE(tree(install), tree(reference));
    QVERIFY(!QFileInfo::exists(install + "/12/1.0"));
    QCOMPARE(QString::fromUtf8(TestEnv::readFile(g_versionConfigPath)),
             QString::fromUtf8(TestEnv::readFile(reference + "/versionConfig.ini")));
#endif
}

QTEST_MAIN(tst_replacement)
#include "tst_replacement.moc"
